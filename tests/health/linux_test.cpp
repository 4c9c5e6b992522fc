// The Linux measurements on the real machine, checked against what the system itself says.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "health.h"
#include "sampler.h"

namespace tessaran::health {
namespace {

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value after "key:" on the first line that starts with key.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  }
  return {};
}

TEST(LinuxMachine, FactsMatchTheSystem) {
  auto c = NewCollector();
  Snapshot s = c->Collect();

  std::string model = field(slurp("/proc/cpuinfo"), "model name");
  if (!model.empty()) {
    EXPECT_EQ(s.CPUModel, model);
  }
  EXPECT_NE(s.CPUModel, "CPU Linux");

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(s.HostName, host);

#if defined(__x86_64__)
  EXPECT_EQ(s.OS, "Linux (amd64)");
#endif

  double memTotalGB = std::stod(field(slurp("/proc/meminfo"), "MemTotal")) / (1 << 20);
  EXPECT_NEAR(s.RAMTotalGB, memTotalGB, memTotalGB * 0.01);
  EXPECT_GT(s.RAMUsedGB, 0);

  double uptime = std::stod(slurp("/proc/uptime"));
  EXPECT_NEAR(static_cast<double>(s.UptimeSec), uptime, 2);

  EXPECT_LE(s.CPUCores, static_cast<std::int64_t>(std::thread::hardware_concurrency()));

  for (const std::string& ip : s.LANIPs) {
    unsigned a, b, cc, d;
    char extra;
    EXPECT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &cc, &d, &extra), 4) << ip;
    EXPECT_NE(a, 127u) << ip;
  }
}

TEST(LinuxMachine, OneDiskPerLocalFileSystem) {
  // Mount point -> source of every block-device mount.
  std::multimap<std::string, std::string> mounts;
  std::string rootSource;
  std::istringstream in(slurp("/proc/self/mounts"));
  for (std::string dev, dir, type, rest; in >> dev >> dir >> type && std::getline(in, rest);) {
    if (dev.rfind("/dev/", 0) == 0) mounts.emplace(dir, dev);
    if (dir == "/") rootSource = dev;
  }
  Snapshot s = NewCollector()->Collect();
  std::set<std::string> mountPoints, sources;
  for (const DiskStat& d : s.Disks) {
    EXPECT_TRUE(mountPoints.insert(d.Mount).second) << "twice: " << d.Mount;
    auto it = mounts.find(d.Mount);
    ASSERT_NE(it, mounts.end()) << d.Mount << " is no block-device mount";
    EXPECT_TRUE(sources.insert(it->second).second) << "device twice: " << it->second;
  }
  if (rootSource.rfind("/dev/", 0) == 0) {
    EXPECT_EQ(mountPoints.count("/"), 1u) << Encode(s);
  }
}

// The load is the whole machine's, but this process may be allowed fewer processors (taskset,
// a container's share): it keeps busy the ones it may use and expects their part of the load.
TEST(LinuxMachine, ProcessorLoadRisesUnderLoad) {
  auto c = NewCollector();
  const long total = ::sysconf(_SC_NPROCESSORS_ONLN);  // what the machine's load covers
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int usable = CPU_COUNT(&allowed);
  ASSERT_GT(usable, 0);
  ASSERT_GE(total, usable);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < usable; ++i) {
    spinners.emplace_back([&stop] {
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  c->Collect();  // the baseline, with every usable processor busy
  // The measuring interval: the load is an average over the time between two snapshots.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double loaded = c->Collect().CPUPercent;
  stop = true;
  for (auto& t : spinners) t.join();
  // Our spinners alone make 100 * usable / total percent; other processes only add to it.
  EXPECT_GE(loaded, 40.0 * static_cast<double>(usable) / static_cast<double>(total))
      << usable << " of " << total << " processors usable";
}

// Addresses of the interfaces that are up, in a network namespace of our own.
TEST(LinuxMachine, AddressesOfActiveInterfaces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out, want;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "skip";
    } else {
      auto join = [](const std::vector<std::string>& v) {
        std::string s = "[";
        for (const auto& a : v) s += a + " ";
        return s + "]";
      };
      int rc = std::system("ip link set lo up");
      out = join(sys::collectLANIPs());  // only the loopback interface
      // Two linked pairs: a1-a2 both up, b1 up with its peer down (no carrier).
      rc |= std::system(
          "ip link add a1 type veth peer name a2 && ip link add b1 type veth peer name b2 && "
          "ip addr add 10.9.0.1/24 dev a1 && ip addr add 169.254.7.7/16 dev a1 && "
          "ip -6 addr add fd00::2/64 dev a2 && ip addr add 10.9.1.2/24 dev a2 && "
          "ip addr add 10.9.3.3/24 dev b1 && ip link set a1 up && ip link set a2 up && "
          "ip link set b1 up");
      // The system lists interfaces by index.
      std::string first = "10.9.0.1 169.254.7.7 ", second = "10.9.1.2 ";
      if (::if_nametoindex("a2") < ::if_nametoindex("a1")) std::swap(first, second);
      want = "[]" + std::string("[") + first + second + "]";
      out = rc != 0 ? "skip" : out + join(sys::collectLANIPs()) + "\n" + want;
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "skip") GTEST_SKIP() << "no network namespace here";
  std::size_t nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, nl), got.substr(nl + 1));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessaran::health
