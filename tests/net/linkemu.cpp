// linkemu: an impaired point-to-point link between two TUN devices, in user space (the kernel
// here has no netem). Each direction is a queue with a rate, a drop-tail buffer measured in
// milliseconds of queueing, random loss, and a delay with jitter that never reorders packets.
// Outages (100 % loss both ways) come at fixed times or on SIGUSR1. Every second each direction
// logs what was offered, delivered and dropped, and the queueing delay, as one JSON line, so that
// a test can tell loss from queueing.
//
//   linkemu --dev-a NAME [--netns-a PATH] --dev-b NAME [--netns-b PATH]
//           [--both SPEC] [--ab SPEC] [--ba SPEC]
//           [--outage LEN_MS[,first=MS][,every=MS][,count=N]] [--log FILE] [--seed N]
//
// SPEC is comma-separated: rate=30M (bit/s, k/M/G suffixes; 0 = unlimited), queue=500 (ms),
// loss=0.1 (%), delay=5 (ms, one way), jitter=3 (ms, uniform +-). "ab" is what enters device A
// and leaves device B. With --netns-X the device is created in that network namespace
// (/run/netns/NAME or /proc/PID/ns/net); the caller gives it its address and brings it up.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;
// Packets held by one direction at most (the queue limit in time bounds it long before a slow
// link gets there; this bounds a fast link with a long delay).
constexpr size_t kMaxHeld = 200'000;

Nanos monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t wallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s\n", what.c_str());
  std::exit(2);
}

struct Impairment {
  double rateBps = 0;  // 0: unlimited
  Nanos queueLimit = 500 * kMs;
  double lossPct = 0;
  Nanos delay = 0;
  Nanos jitter = 0;
};

double parseNumber(const std::string& text, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || !std::isfinite(v) || v < 0)
    fail("bad " + what + ": " + text);
  std::string suffix(end);
  if (suffix == "k" || suffix == "K")
    v *= 1e3;
  else if (suffix == "M")
    v *= 1e6;
  else if (suffix == "G")
    v *= 1e9;
  else if (!suffix.empty())
    fail("bad " + what + ": " + text);
  return v;
}

std::vector<std::pair<std::string, std::string>> splitSpec(const std::string& spec) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    std::string item = spec.substr(pos, comma - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string::npos)
        out.emplace_back("", item);
      else
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    pos = comma + 1;
  }
  return out;
}

void applySpec(Impairment& imp, const std::string& spec) {
  for (const auto& [key, value] : splitSpec(spec)) {
    double v = parseNumber(value, key.empty() ? "item" : key);
    if (key == "rate")
      imp.rateBps = v;
    else if (key == "queue")
      imp.queueLimit = Nanos(v * kMs);
    else if (key == "loss") {
      if (v > 100) fail("loss above 100 %");
      imp.lossPct = v;
    } else if (key == "delay")
      imp.delay = Nanos(v * kMs);
    else if (key == "jitter")
      imp.jitter = Nanos(v * kMs);
    else
      fail("unknown link setting: " + key);
  }
}

struct OutagePlan {
  Nanos length = 0;
  Nanos first = 0;
  Nanos every = 0;
  int count = 0;
};

OutagePlan parseOutage(const std::string& spec) {
  OutagePlan plan;
  for (const auto& [key, value] : splitSpec(spec)) {
    double v = parseNumber(value, key.empty() ? "outage length" : key);
    if (key.empty())
      plan.length = Nanos(v * kMs);
    else if (key == "first")
      plan.first = Nanos(v * kMs);
    else if (key == "every")
      plan.every = Nanos(v * kMs);
    else if (key == "count")
      plan.count = int(v);
    else
      fail("unknown outage setting: " + key);
  }
  if (plan.length <= 0) fail("an outage needs a length in ms");
  if (plan.count > 1 && plan.every < plan.length) fail("outages must not overlap");
  return plan;
}

struct Packet {
  Nanos deliverAt;
  std::vector<uint8_t> data;
};

struct Stats {
  uint64_t offered = 0, offeredBytes = 0;
  uint64_t delivered = 0, deliveredBytes = 0;
  uint64_t lost = 0, queueDrops = 0, outageDrops = 0;
  Nanos queueMin = 0, queueMax = 0, queueSum = 0;
  uint64_t queueSamples = 0;
};

class Direction {
 public:
  Direction(std::string name, Impairment imp, int outFd)
      : name_(std::move(name)), imp_(imp), outFd_(outFd) {}

  void offer(std::vector<uint8_t> data, Nanos now, bool outage, std::mt19937_64& rng) {
    stats_.offered++;
    stats_.offeredBytes += data.size();
    if (outage) {
      stats_.outageDrops++;
      return;
    }
    if (imp_.lossPct > 0 && std::uniform_real_distribution<double>(0, 100)(rng) < imp_.lossPct) {
      stats_.lost++;
      return;
    }
    Nanos start = std::max(now, busyUntil_);
    if (start - now > imp_.queueLimit || held_.size() >= kMaxHeld) {
      stats_.queueDrops++;
      return;
    }
    Nanos tx =
        imp_.rateBps > 0 ? Nanos(double(data.size()) * 8.0 * double(kSecond) / imp_.rateBps) : 0;
    busyUntil_ = start + tx;
    Nanos waited = busyUntil_ - now;
    if (stats_.queueSamples == 0 || waited < stats_.queueMin) stats_.queueMin = waited;
    stats_.queueMax = std::max(stats_.queueMax, waited);
    stats_.queueSum += waited;
    stats_.queueSamples++;
    Nanos jitter = 0;
    if (imp_.jitter > 0)
      jitter = std::uniform_int_distribution<Nanos>(-imp_.jitter, imp_.jitter)(rng);
    Nanos at = std::max(busyUntil_ + imp_.delay + jitter, busyUntil_);
    at = std::max(at, lastDeliverAt_);  // no reordering
    lastDeliverAt_ = at;
    held_.push_back(Packet{at, std::move(data)});
  }

  // Writes out what is due; returns the time of the next packet, if any.
  std::optional<Nanos> deliver(Nanos now, bool outage) {
    while (!held_.empty() && held_.front().deliverAt <= now) {
      Packet& p = held_.front();
      if (outage) {
        stats_.outageDrops++;
      } else if (write(outFd_, p.data.data(), p.data.size()) == ssize_t(p.data.size())) {
        stats_.delivered++;
        stats_.deliveredBytes += p.data.size();
      } else {
        stats_.queueDrops++;
      }
      held_.pop_front();
    }
    if (held_.empty()) return std::nullopt;
    return held_.front().deliverAt;
  }

  void logSecond(FILE* log, double seconds) {
    auto kbps = [&](uint64_t bytes) { return double(bytes) * 8.0 / 1000.0 / seconds; };
    std::fprintf(
        log,
        "{\"t\":%lld,\"dir\":\"%s\",\"offered\":%llu,\"offeredKbps\":%.1f,\"delivered\":%llu,"
        "\"deliveredKbps\":%.1f,\"lost\":%llu,\"queueDrops\":%llu,\"outageDrops\":%llu,"
        "\"queueMsMin\":%.2f,\"queueMsAvg\":%.2f,\"queueMsMax\":%.2f,\"held\":%zu}\n",
        static_cast<long long>(wallMs()), name_.c_str(), (unsigned long long)stats_.offered,
        kbps(stats_.offeredBytes), (unsigned long long)stats_.delivered,
        kbps(stats_.deliveredBytes), (unsigned long long)stats_.lost,
        (unsigned long long)stats_.queueDrops, (unsigned long long)stats_.outageDrops,
        double(stats_.queueMin) / kMs,
        stats_.queueSamples ? double(stats_.queueSum) / double(stats_.queueSamples) / kMs : 0.0,
        double(stats_.queueMax) / kMs, held_.size());
    stats_ = Stats{};
  }

 private:
  std::string name_;
  Impairment imp_;
  int outFd_;
  Nanos busyUntil_ = 0;
  Nanos lastDeliverAt_ = 0;
  std::deque<Packet> held_;
  Stats stats_;
};

class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& path) {
    if (path.empty()) return;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0)
      fail("cannot open network namespace " + path + ": " + std::strerror(errno));
    if (setns(target, CLONE_NEWNET) != 0)
      fail("cannot enter " + path + ": " + std::strerror(errno));
    close(target);
  }
  ~NetnsGuard() {
    if (home_ < 0) return;
    if (setns(home_, CLONE_NEWNET) != 0)
      fail(std::string("cannot return to the first namespace: ") + std::strerror(errno));
    close(home_);
  }
  NetnsGuard(const NetnsGuard&) = delete;
  NetnsGuard& operator=(const NetnsGuard&) = delete;

 private:
  int home_ = -1;
};

int openTun(const std::string& name, const std::string& netns) {
  NetnsGuard in(netns);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) fail("device name too long: " + name);
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) fail("cannot create " + name + ": " + std::strerror(errno));
  return fd;
}

void usage() {
  std::fputs(
      "usage: linkemu --dev-a NAME [--netns-a PATH] --dev-b NAME [--netns-b PATH]\n"
      "               [--both SPEC] [--ab SPEC] [--ba SPEC]\n"
      "               [--outage LEN_MS[,first=MS][,every=MS][,count=N]] [--log FILE] [--seed N]\n"
      "SPEC: rate=30M,queue=500,loss=0.1,delay=5,jitter=3 (bit/s, ms, %, ms, ms)\n"
      "SIGUSR1 starts an outage of the --outage length (1000 ms when not given).\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string devA, devB, nsA, nsB, logPath;
  std::string both, ab, ba, outageSpec;
  uint64_t seed = 1;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        fail(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--dev-a")
      devA = value();
    else if (arg == "--dev-b")
      devB = value();
    else if (arg == "--netns-a")
      nsA = value();
    else if (arg == "--netns-b")
      nsB = value();
    else if (arg == "--both")
      both = value();
    else if (arg == "--ab")
      ab = value();
    else if (arg == "--ba")
      ba = value();
    else if (arg == "--outage")
      outageSpec = value();
    else if (arg == "--log")
      logPath = value();
    else if (arg == "--seed")
      seed = uint64_t(parseNumber(value(), "seed"));
    else {
      usage();
      return 2;
    }
  }
  if (devA.empty() || devB.empty()) {
    usage();
    return 2;
  }
  Impairment impAB, impBA;
  applySpec(impAB, both);
  applySpec(impBA, both);
  applySpec(impAB, ab);
  applySpec(impBA, ba);
  OutagePlan plan;
  plan.length = kSecond;
  if (!outageSpec.empty()) plan = parseOutage(outageSpec);

  FILE* log = stdout;
  if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "a");
    if (!log) fail("cannot open " + logPath + ": " + std::strerror(errno));
  }
  setvbuf(log, nullptr, _IOLBF, 0);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigFd < 0) fail(std::string("signalfd: ") + std::strerror(errno));

  int fdA = openTun(devA, nsA);
  int fdB = openTun(devB, nsB);
  Direction dirAB("ab", impAB, fdB);
  Direction dirBA("ba", impBA, fdA);
  std::mt19937_64 rng(seed);

  Nanos start = monotonicNow();
  Nanos nextLog = start + kSecond;
  Nanos lastLog = start;
  // Outage windows: the planned ones, then any started by a signal.
  std::deque<std::pair<Nanos, Nanos>> outages;
  if (!outageSpec.empty() && plan.count > 0) {
    for (int n = 0; n < plan.count; n++) {
      Nanos from = start + plan.first + Nanos(n) * plan.every;
      outages.emplace_back(from, from + plan.length);
    }
  }
  bool inOutage = false;
  std::fprintf(log, "{\"t\":%lld,\"event\":\"ready\"}\n", static_cast<long long>(wallMs()));

  std::vector<uint8_t> buf(65536);
  for (;;) {
    Nanos now = monotonicNow();
    while (!outages.empty() && outages.front().second <= now) {
      outages.pop_front();
    }
    bool outage = !outages.empty() && outages.front().first <= now;
    if (outage != inOutage) {
      inOutage = outage;
      std::fprintf(log, "{\"t\":%lld,\"event\":\"%s\"}\n", static_cast<long long>(wallMs()),
                   outage ? "outage_begin" : "outage_end");
    }

    std::optional<Nanos> nextAB = dirAB.deliver(now, outage);
    std::optional<Nanos> nextBA = dirBA.deliver(now, outage);
    if (now >= nextLog) {
      double seconds = double(now - lastLog) / kSecond;
      dirAB.logSecond(log, seconds);
      dirBA.logSecond(log, seconds);
      lastLog = now;
      nextLog += kSecond;
      if (nextLog <= now) nextLog = now + kSecond;
    }

    Nanos wake = nextLog;
    if (nextAB) wake = std::min(wake, *nextAB);
    if (nextBA) wake = std::min(wake, *nextBA);
    if (!outages.empty())
      wake = std::min(wake, outage ? outages.front().second : outages.front().first);
    Nanos wait = std::max<Nanos>(0, wake - now);
    timespec timeout{time_t(wait / kSecond), long(wait % kSecond)};
    pollfd fds[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {sigFd, POLLIN, 0}};
    int n = ppoll(fds, 3, &timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      while (read(sigFd, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
          Nanos t = monotonicNow();
          // One at a time: a signal during an outage extends nothing.
          if (outages.empty() || outages.front().first > t)
            outages.emplace_front(t, t + plan.length);
        } else {
          std::fprintf(log, "{\"t\":%lld,\"event\":\"stop\"}\n", static_cast<long long>(wallMs()));
          close(fdA);
          close(fdB);
          return 0;
        }
      }
    }
    now = monotonicNow();
    outage = !outages.empty() && outages.front().first <= now && outages.front().second > now;
    for (int side = 0; side < 2; side++) {
      if (!(fds[side].revents & POLLIN)) continue;
      Direction& dir = side == 0 ? dirAB : dirBA;
      for (int burst = 0; burst < 256; burst++) {
        ssize_t got = read(fds[side].fd, buf.data(), buf.size());
        if (got <= 0) break;
        dir.offer(std::vector<uint8_t>(buf.begin(), buf.begin() + got), now, outage, rng);
      }
    }
  }
}
