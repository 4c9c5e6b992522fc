#include "bench_cluster.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace tessaran::bench {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Polls ready every 50 ms until it holds or limit has passed.
template <typename F>
bool waitFor(F ready, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int healthz(std::uint16_t port) {
  try {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.expires_after(5s);
    http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

// The set of processors in "0-1" or "0,2" (or a mix); empty when it names none.
cpu_set_t cpuSet(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto dash = item.find('-');
    const int first = std::atoi(item.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) {
      if (c >= 0) CPU_SET(c, &set);
    }
  }
  return set;
}

// The i-th of the sets separated by ';', taken in turn; empty when there are none.
std::string cpusOf(const std::string& sets, int i) {
  std::vector<std::string> all;
  std::stringstream list(sets);
  std::string one;
  while (std::getline(list, one, ';')) {
    if (!one.empty()) all.push_back(one);
  }
  return all.empty() ? std::string() : all[static_cast<std::size_t>(i) % all.size()];
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::char_traits<char>::length(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

}  // namespace

long ResidentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
long PeakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces): state is the third field,
  // utime and stime the 14th and 15th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t RelayCluster::spawn(const std::vector<std::string>& argv, const fs::path& log,
                          const std::string& cpus) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!cpus.empty()) {
      const cpu_set_t set = cpuSet(cpus);
      if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
    }
    // Gone with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool RelayCluster::Start(const std::string& relayProgram, int nodes, std::string& why,
                         const std::string& cpus) {
  std::random_device rd;
  dir_ =
      fs::temp_directory_path() / fmt::format("tessaran-relay-bench-{}-{:08x}", ::getpid(), rd());
  fs::create_directories(dir_ / "web");
  std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>viewer</title>";

  std::vector<std::uint16_t> clientPorts, routePorts;
  for (int i = 0; i < nodes; ++i) {
    clientPorts.push_back(freePort());
    routePorts.push_back(freePort());
  }
  for (int i = 0; i < nodes; ++i) {
    std::vector<std::string> argv = {"nats-server",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(clientPorts[i]),
                                     "-js",
                                     "-sd",
                                     (dir_ / fmt::format("js{}", i)).string(),
                                     "--server_name",
                                     fmt::format("bus{}", i)};
    if (nodes > 1) {
      std::string routes;
      for (int j = 0; j < nodes; ++j) {
        if (j == i) continue;
        routes += (routes.empty() ? "" : ",") + fmt::format("nats://127.0.0.1:{}", routePorts[j]);
      }
      for (const std::string& a :
           {std::string("--cluster_name"), std::string("tessaran-bench"), std::string("--cluster"),
            fmt::format("nats://127.0.0.1:{}", routePorts[i]), std::string("--routes"), routes}) {
        argv.push_back(a);
      }
    }
    buses_.push_back(spawn(argv, dir_ / fmt::format("nats{}.log", i), cpusOf(cpus, i)));
  }
  if (nodes > 1 && !waitFor(
                       [&] {
                         for (int i = 0; i < nodes; ++i) {
                           if (count(readFile(dir_ / fmt::format("nats{}.log", i)),
                                     "Route connection created") < std::size_t(nodes - 1)) {
                             return false;
                           }
                         }
                         return true;
                       },
                       60s)) {
    why = "the NATS servers did not join in a cluster";
    return false;
  }

  const std::regex listening("porta ([0-9]+)");
  for (int i = 0; i < nodes; ++i) {
    // Each node's own server first, then the others.
    std::string servers;
    for (int j = 0; j < nodes; ++j) {
      servers += (servers.empty() ? "" : ",") +
                 fmt::format("nats://127.0.0.1:{}", clientPorts[(i + j) % nodes]);
    }
    const fs::path log = dir_ / fmt::format("node{}.log", i);
    nodes_.push_back(
        spawn({relayProgram, "-listen", "127.0.0.1:0", "-web-dir", (dir_ / "web").string(),
               "-state-dir", (dir_ / fmt::format("state{}", i)).string(), "-nats", servers,
               "-nats-replicas", std::to_string(std::min(nodes, 3))},
              log, cpusOf(cpus, i)));
    std::uint16_t port = 0;
    if (!waitFor(
            [&] {
              std::smatch m;
              const std::string text = readFile(log);
              if (!std::regex_search(text, m, listening)) return false;
              port = static_cast<std::uint16_t>(std::stoi(m[1]));
              return true;
            },
            30s)) {
      why = fmt::format("relay node {} did not start (log {})", i, log.string());
      return false;
    }
    ports_.push_back(port);
  }
  // Healthy once the shared buckets are open.
  for (int i = 0; i < nodes; ++i) {
    if (!waitFor([&] { return healthz(ports_[i]) == 200; }, 60s)) {
      why = fmt::format("relay node {} is not healthy", i);
      return false;
    }
  }
  return true;
}

void RelayCluster::Stop() {
  for (auto* group : {&nodes_, &buses_}) {
    for (const pid_t pid : *group) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    group->clear();
  }
  ports_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace tessaran::bench
