// The local relay under load: 1,000 WebSocket clients (a host and a viewer in each of 500 rooms)
// on loopback send each other messages for 30 seconds. The server runs in a child process so
// that its peak memory is its own. Reported: messages per second, relay latency (p50, p99), the
// server's peak resident memory, and lost, reordered or damaged messages (all must be 0).
//
// Environment: TESSARAN_BENCH_SECONDS (default 30), TESSARAN_BENCH_ROOMS (500),
// TESSARAN_BENCH_RATE (messages per second per client, default 50).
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
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "signaling.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BenchClock = std::chrono::steady_clock;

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
  std::vector<std::int64_t> latencies;  // ns
  std::atomic<std::uint64_t> sent = 0, received = 0, reordered = 0, damaged = 0, skipped = 0;
  std::atomic<int> ready = 0;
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

  void Start(std::uint16_t port, int room, std::chrono::microseconds interval,
             std::atomic<bool>& go, std::atomic<bool>& stop) {
    interval_ = interval;
    go_ = &go;
    stop_ = &stop;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    const std::string target =
        "/ws?code=" + std::to_string(100000000 + room) + "&role=" + (host_ ? "host" : "viewer");
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    read();
  }

  void Begin() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->tick(); });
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
  void tick() {
    if (stop_->load()) return;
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
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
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
    lat_.clear();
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
  std::atomic<bool>* go_ = nullptr;
  std::atomic<bool>* stop_ = nullptr;
  beast::flat_buffer buf_;
  std::string out_;
  bool writing_ = false;
  bool paired_ = false;
  long long seq_ = 0;
  long long expected_ = 0;
  std::vector<std::int64_t> lat_;
};

long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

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

void BM_Relay(benchmark::State& state) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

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
    Totals totals;
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

    std::atomic<bool> go = false, stop = false;
    std::vector<std::shared_ptr<Client>> clients;
    for (int r = 0; r < rooms; ++r) {
      for (bool host : {true, false}) {
        auto c = std::make_shared<Client>(ioc, totals, static_cast<int>(clients.size()), host);
        c->Start(port, r, std::chrono::microseconds(1000000 / rate), go, stop);
        clients.push_back(std::move(c));
      }
    }
    const auto wait = BenchClock::now() + std::chrono::seconds(30);
    while (totals.ready.load() < 2 * rooms && BenchClock::now() < wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = BenchClock::now();
    for (auto& c : clients) c->Begin();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last messages arrive
    const double elapsed = std::chrono::duration<double>(BenchClock::now() - t0).count() - 1.0;
    std::atomic<int> pending = static_cast<int>(clients.size());
    for (auto& c : clients) c->FlushAsync(pending);
    while (pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const long peak = peakKiB(server);
    for (auto& c : clients) c->Close();
    guard.reset();
    for (auto& t : threads) t.join();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    auto& lat = totals.latencies;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(p * (lat.size() - 1))] / 1e3;
    };
    state.counters["clients"] = static_cast<double>(clients.size());
    state.counters["msgs_per_s"] = static_cast<double>(totals.received) / elapsed;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["server_peak_MiB"] = peak / 1024.0;
    state.counters["lost"] = static_cast<double>(totals.sent - totals.received);
    state.counters["reordered"] = static_cast<double>(totals.reordered);
    state.counters["damaged"] = static_cast<double>(totals.damaged);
    state.counters["skipped_ticks"] = static_cast<double>(totals.skipped);
    state.counters["unpaired"] = static_cast<double>(2 * rooms - totals.ready.load());
  }
}
BENCHMARK(BM_Relay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
