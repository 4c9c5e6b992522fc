// The relay under load: WebSocket clients (a host and a viewer in each room) on loopback send
// each other messages. The servers run in child processes so that their memory is their own.
// Reported: messages per second, relay latency viewer -> host (p50, p99) and both ways (p99), the
// servers' memory, and lost, reordered or damaged messages (all must be 0). The clients send at
// points spread over the interval, and the benchmark's own delay is reported too (how late the
// clients' send timers fired, p99): when it is large, the clients, not the relay, are behind.
//
// Alone (default): one relay with its rooms in its own process, 1,000 clients in 500 rooms for
// 30 seconds.
// Cluster (TESSARAN_BENCH_NODES, a list such as "1,2,4"): for each N, N tessaran-relay nodes with
// a NATS server each (clustered, JetStream on), TESSARAN_BENCH_ROOMS rooms per node, the host and
// the viewer of a room on different nodes. Also reported: memory per idle client (resident growth
// of a node from start-up to all clients paired, divided by its clients; the worst node) and,
// for a run of two minutes or more, the growth of each node after its first minute (the worst),
// and the processor time of the nodes and of their NATS servers per message relayed.
// With TESSARAN_BENCH_P99_MS the rate is raised step by step (TESSARAN_BENCH_SECONDS each, x1.3)
// until the viewer -> host p99 passes that figure or a message is lost; the capacity is the
// throughput of the last step within it.
//
// Environment: TESSARAN_BENCH_SECONDS (default 30), TESSARAN_BENCH_ROOMS (500),
// TESSARAN_BENCH_RATE (messages per second per client, default 50; the first step when raising),
// TESSARAN_BENCH_RELAY (the relay program of the cluster mode; default: the one built here),
// TESSARAN_BENCH_NODE_CPUS (the processors of each node and its NATS server, a set per node
// separated by ';', such as "0-1;2-3": so that more nodes bring more processors, as more
// machines would; default: the benchmark's own).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cluster.h"
#include "core.h"
#include "signaling.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BenchClock = std::chrono::steady_clock;
using tessaran::bench::CPUSeconds;
using tessaran::bench::PeakResidentKiB;
using tessaran::bench::RelayCluster;
using tessaran::bench::ResidentKiB;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now().time_since_epoch())
      .count();
}

struct Totals {
  std::mutex mu;
  std::vector<std::int64_t> latencies;  // ns, both ways
  std::vector<std::int64_t> toHost;     // ns, viewer -> host
  std::atomic<std::uint64_t> sent = 0, received = 0, reordered = 0, damaged = 0, skipped = 0;
  std::atomic<int> ready = 0;
  std::vector<std::int64_t> late;  // ns, how late the clients' send timers fired
};

// One client: sends "data" messages at a fixed rate to its counterpart and checks what arrives.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& ioc, Totals& totals, int id, bool host)
      : ws_(asio::make_strand(ioc)),
        timer_(ws_.get_executor()),
        totals_(totals),
        id_(id),
        host_(host) {}

  void Start(std::uint16_t port, int room, std::atomic<bool>& stop) {
    stop_ = &stop;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    const std::string target =
        "/ws?code=" + std::to_string(100000000 + room) + "&role=" + (host_ ? "host" : "viewer");
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    read();
  }

  // Starts sending every interval; gen tells this round of sending from the one before, whose
  // last timer may still be pending.
  void Begin(std::chrono::microseconds interval, int gen) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), interval, gen] {
      self->interval_ = interval;
      self->gen_ = gen;
      // Clients do not all send in the same instant: each starts at its own point of the
      // interval, as people who do not know each other would.
      self->timer_.expires_after(interval * self->phase_ / 1000);
      self->timer_.async_wait([self, gen](beast::error_code ec) {
        if (!ec) self->tick(gen);
      });
    });
  }
  void Close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->timer_.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void tick(int gen) {
    if (stop_->load() || gen != gen_) return;
    late_.push_back((BenchClock::now() - timer_.expiry()).count());
    if (late_.size() >= 4096) flush();
    if (writing_) {
      ++totals_.skipped;
    } else {
      // The padding makes a message of about 300 bytes, the size of a trickled candidate.
      out_ = fmt::format("{{\"type\":\"data\",\"sdp\":\"{}:{}:{}:{}\"}}", id_, seq_++, nowNs(),
                         std::string(240, 'x'));
      writing_ = true;
      ++totals_.sent;
      ws_.text(true);
      ws_.async_write(asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        (void)ec;
                      });
    }
    timer_.expires_after(interval_);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec) self->tick(gen);
    });
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->onMessage(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void onMessage(const std::string& m) {
    if (m.rfind("{\"type\":\"data\",\"sdp\":\"", 0) != 0) {
      if (m.find("peer_ready") != std::string::npos || m.find("peer_joined") != std::string::npos) {
        if (!paired_) {
          paired_ = true;
          ++totals_.ready;
        }
      }
      return;
    }
    ++totals_.received;
    // {"type":"data","sdp":"<id>:<seq>:<ns>:xxx"}\n, whole and in order
    const std::size_t start = 22;
    long long from = 0, seq = 0, ns = 0;
    const char* p = m.data() + start;
    const char* end = m.data() + m.size();
    auto r1 = std::from_chars(p, end, from);
    auto r2 = std::from_chars(r1.ptr + 1, end, seq);
    auto r3 = std::from_chars(r2.ptr + 1, end, ns);
    if (r1.ec != std::errc() || r2.ec != std::errc() || r3.ec != std::errc() || m.size() < 4 ||
        m.compare(m.size() - 3, 3, "\"}\n") != 0 ||
        m.size() != static_cast<std::size_t>(r3.ptr - m.data()) + 1 + 240 + 3) {
      ++totals_.damaged;
      return;
    }
    if (seq != expected_) ++totals_.reordered;
    expected_ = seq + 1;
    lat_.push_back(nowNs() - ns);
    if (lat_.size() >= 4096) flush();
  }

 public:
  void flush() {
    std::lock_guard lock(totals_.mu);
    totals_.latencies.insert(totals_.latencies.end(), lat_.begin(), lat_.end());
    if (host_) totals_.toHost.insert(totals_.toHost.end(), lat_.begin(), lat_.end());
    totals_.late.insert(totals_.late.end(), late_.begin(), late_.end());
    lat_.clear();
    late_.clear();
  }
  void FlushAsync(std::atomic<int>& pending) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), &pending] {
      self->flush();
      --pending;
    });
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  Totals& totals_;
  int id_;
  bool host_;
  std::chrono::microseconds interval_{};
  int gen_ = 0;
  std::atomic<bool>* stop_ = nullptr;
  beast::flat_buffer buf_;
  std::string out_;
  bool writing_ = false;
  bool paired_ = false;
  long long seq_ = 0;
  long long expected_ = 0;
  std::vector<std::int64_t> lat_;
  std::vector<std::int64_t> late_;
  // Where in the interval this client sends, in thousandths (spread by its number).
  int phase_ = static_cast<int>((static_cast<unsigned>(id_) * 7919u) % 1000u);
};

// The server, alone in a child process; its port comes back through a pipe.
pid_t startServer(std::uint16_t& port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto local = tessaran::signaling::NewLocalServer("/nonexistent", "100000000", false, "libx264",
                                                     1920, 1080, 60);
    tessaran::signaling::HTTPServer server("127.0.0.1:0", local);
    if (server.ListenAndServe()) _exit(1);
    const std::uint16_t p = server.Port();
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
    pause();  // until killed
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  close(fds[0]);
  return pid;
}

void raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * (v.size() - 1))]) / 1e3;
}

// What one round of sending at one rate gave.
struct Round {
  double rate = 0, msgsPerS = 0, p50us = 0, p99us = 0, p99BothUs = 0;
  double lateP99us = 0;  // the benchmark's own delay: how late its send timers fired
  std::uint64_t lost = 0, reordered = 0, damaged = 0, skipped = 0;
};

// The servers under test: the ports a room's host and viewer use, and the processes to watch.
struct Target {
  std::vector<std::uint16_t> ports;  // one per node; room r: host on r % N, viewer on (r+1) % N
  std::vector<pid_t> pids;
  std::vector<pid_t> buses;  // the cluster's NATS servers
};

class Load {
 public:
  Load(const Target& target, int rooms) : target_(target), rooms_(rooms) {
    guard_.emplace(asio::make_work_guard(ioc_));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Load() {
    for (auto& c : clients_) c->Close();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // Connects every client; false when some did not pair within a minute.
  bool Connect() {
    const std::size_t n = target_.ports.size();
    // The hosts first: a viewer that comes while its host's room is still unknown to its node's
    // NATS server hears "host_offline" and would wait for the host to come again.
    for (bool host : {true, false}) {
      for (int r = 0; r < rooms_; ++r) {
        const std::uint16_t port = target_.ports[(r + (host ? 0 : 1)) % n];
        auto c = std::make_shared<Client>(ioc_, totals_, static_cast<int>(clients_.size()), host);
        c->Start(port, r, stop_);
        clients_.push_back(std::move(c));
      }
      if (host && n > 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const auto wait = BenchClock::now() + std::chrono::seconds(60);
    while (totals_.ready.load() < 2 * rooms_ && BenchClock::now() < wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return totals_.ready.load() == 2 * rooms_;
  }
  int Unpaired() const { return 2 * rooms_ - totals_.ready.load(); }
  std::size_t Clients() const { return clients_.size(); }

  // Sends at rate messages per second per client for seconds; every minute, sample() is called.
  template <typename Sample>
  Round Run(double rate, int seconds, Sample sample) {
    const auto interval =
        std::chrono::microseconds(static_cast<std::int64_t>(1e6 / std::max(1.0, rate)));
    stop_ = false;
    ++gen_;
    const auto t0 = BenchClock::now();
    for (auto& c : clients_) c->Begin(interval, gen_);
    for (int s = 1; s <= seconds; ++s) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
      if (s % 60 == 0) sample(s);
    }
    stop_ = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last messages arrive
    const double elapsed = std::chrono::duration<double>(BenchClock::now() - t0).count() - 1.0;
    std::atomic<int> pending = static_cast<int>(clients_.size());
    for (auto& c : clients_) c->FlushAsync(pending);
    while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Round r;
    r.rate = rate;
    r.msgsPerS = static_cast<double>(totals_.received) / elapsed;
    r.p50us = percentile(totals_.toHost, 0.50);
    r.p99us = percentile(totals_.toHost, 0.99);
    r.p99BothUs = percentile(totals_.latencies, 0.99);
    r.lost = totals_.sent - totals_.received;
    r.reordered = totals_.reordered;
    r.damaged = totals_.damaged;
    r.skipped = totals_.skipped;
    r.lateP99us = percentile(totals_.late, 0.99);
    totals_.late.clear();
    totals_.latencies.clear();
    totals_.toHost.clear();
    totals_.sent = totals_.received = totals_.reordered = totals_.damaged = totals_.skipped = 0;
    return r;
  }

 private:
  const Target& target_;
  const int rooms_;
  Totals totals_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_ = false;
  int gen_ = 0;
  std::vector<std::shared_ptr<Client>> clients_;
};

void report(benchmark::State& state, const Round& r, std::size_t clients, int unpaired) {
  state.counters["clients"] = static_cast<double>(clients);
  state.counters["msgs_per_s"] = r.msgsPerS;
  state.counters["p50_us"] = r.p50us;
  state.counters["p99_us"] = r.p99us;
  state.counters["p99_both_ways_us"] = r.p99BothUs;
  state.counters["lost"] = static_cast<double>(r.lost);
  state.counters["reordered"] = static_cast<double>(r.reordered);
  state.counters["damaged"] = static_cast<double>(r.damaged);
  state.counters["skipped_ticks"] = static_cast<double>(r.skipped);
  state.counters["client_timer_late_p99_us"] = r.lateP99us;
  state.counters["unpaired"] = unpaired;
}

double loadAverage() {
  double l = -1;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

void BM_Relay(benchmark::State& state) {
  raiseFileLimit();
  const int seconds = envInt("TESSARAN_BENCH_SECONDS", 30);
  const int rooms = envInt("TESSARAN_BENCH_ROOMS", 500);
  const int rate = std::max(1, envInt("TESSARAN_BENCH_RATE", 50));

  for (auto _ : state) {
    std::uint16_t port = 0;
    const pid_t server = startServer(port);
    if (server <= 0 || port == 0) {
      state.SkipWithError("server did not start");
      return;
    }
    Target target{{port}, {server}, {}};
    Round r;
    std::size_t clients = 0;
    int unpaired = 0;
    {
      Load load(target, rooms);
      load.Connect();
      r = load.Run(rate, seconds, [](int) {});
      clients = load.Clients();
      unpaired = load.Unpaired();
    }
    const long peak = PeakResidentKiB(server);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    report(state, r, clients, unpaired);
    state.counters["server_peak_MiB"] = peak / 1024.0;
    state.counters["load_avg"] = loadAverage();
  }
}

void BM_RelayCluster(benchmark::State& state, int nodes) {
  raiseFileLimit();
  const int seconds = envInt("TESSARAN_BENCH_SECONDS", 30);
  const int rooms = envInt("TESSARAN_BENCH_ROOMS", 500) * nodes;
  const int rate = std::max(1, envInt("TESSARAN_BENCH_RATE", 50));
  const int p99TargetMs = envInt("TESSARAN_BENCH_P99_MS", 0);

  for (auto _ : state) {
    RelayCluster cluster;
    std::string why;
    const char* program = std::getenv("TESSARAN_BENCH_RELAY");
    const char* cpus = std::getenv("TESSARAN_BENCH_NODE_CPUS");
    if (!cluster.Start(program && *program ? program : TESSARAN_RELAY_PROGRAM, nodes, why,
                       cpus ? cpus : "")) {
      state.SkipWithError(why.c_str());
      return;
    }
    Target target;
    for (int i = 0; i < nodes; ++i) {
      target.ports.push_back(cluster.Port(i));
      target.pids.push_back(cluster.NodePid(i));
      target.buses.push_back(cluster.BusPid(i));
    }
    std::vector<long> base, idle, firstMinute, last;
    for (pid_t p : target.pids) base.push_back(ResidentKiB(p));

    Load load(target, rooms);
    if (!load.Connect()) {
      state.SkipWithError(fmt::format("{} clients did not pair", load.Unpaired()).c_str());
      return;
    }
    for (pid_t p : target.pids) idle.push_back(ResidentKiB(p));
    const double loadBefore = loadAverage();

    // Processor time of the nodes and of their NATS servers per message relayed: what a message
    // costs, which a busy machine changes much less than the latency.
    const auto cpu = [](const std::vector<pid_t>& pids) {
      double s = 0;
      for (pid_t p : pids) s += CPUSeconds(p);
      return s;
    };
    const double nodesCPU0 = cpu(target.pids), busesCPU0 = cpu(target.buses);
    Round r;
    if (p99TargetMs <= 0) {
      r = load.Run(rate, seconds, [&](int s) {
        if (s == 60) {
          for (pid_t p : target.pids) firstMinute.push_back(ResidentKiB(p));
        }
      });
    } else {
      // Raise the rate until the p99 passes the target; keep the last round within it.
      Round within;
      double at = rate;
      for (int step = 0; step < 16; ++step, at *= 1.3) {
        const Round now = load.Run(at, seconds, [](int) {});
        const bool ok = now.p99us <= p99TargetMs * 1000.0 && now.lost == 0 && now.damaged == 0 &&
                        now.skipped * 100 <= static_cast<std::uint64_t>(now.msgsPerS) * seconds;
        fmt::print(stderr,
                   "nodes {} clients {} rate {:.1f}/s a client: {:.0f} msgs/s p50 {:.0f} us p99 "
                   "{:.0f} us lost {} skipped {} load {:.1f}{}\n",
                   nodes, load.Clients(), at, now.msgsPerS, now.p50us, now.p99us, now.lost,
                   now.skipped, loadAverage(), ok ? "" : "  <- past the target");
        if (!ok) break;
        within = now;
      }
      r = within;
    }
    for (pid_t p : target.pids) last.push_back(ResidentKiB(p));
    if (p99TargetMs <= 0 && r.msgsPerS > 0) {
      const double messages = r.msgsPerS * seconds;
      state.counters["node_cpu_us_per_msg"] = (cpu(target.pids) - nodesCPU0) * 1e6 / messages;
      state.counters["bus_cpu_us_per_msg"] = (cpu(target.buses) - busesCPU0) * 1e6 / messages;
    }

    report(state, r, load.Clients(), load.Unpaired());
    state.counters["nodes"] = nodes;
    state.counters["rate_per_client"] = r.rate;
    state.counters["load_avg"] = (loadBefore + loadAverage()) / 2;
    // Memory per idle client, on the node where it is worst.
    double perClient = 0, peak = 0, growth = 0;
    const double clientsPerNode = 2.0 * rooms / nodes;
    for (int i = 0; i < nodes; ++i) {
      perClient = std::max(perClient, (idle[i] - base[i]) / clientsPerNode);
      peak = std::max(peak, PeakResidentKiB(target.pids[i]) / 1024.0);
      if (!firstMinute.empty()) growth = std::max(growth, (last[i] - firstMinute[i]) / 1024.0);
    }
    state.counters["idle_KiB_per_client"] = perClient;
    state.counters["node_peak_MiB"] = peak;
    if (!firstMinute.empty()) state.counters["node_growth_after_1min_MiB"] = growth;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* nodes = std::getenv("TESSARAN_BENCH_NODES");
  if (!nodes || !*nodes) {
    benchmark::RegisterBenchmark("BM_Relay", BM_Relay)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  } else {
    std::stringstream list(nodes);
    std::string item;
    while (std::getline(list, item, ',')) {
      const int n = std::atoi(item.c_str());
      if (n < 1) continue;
      benchmark::RegisterBenchmark(fmt::format("BM_RelayCluster/nodes:{}", n).c_str(),
                                   [n](benchmark::State& s) { BM_RelayCluster(s, n); })
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
