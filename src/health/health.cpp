#include "health.h"

#include <cmath>
#include <string>
#include <utility>

#include "protocol.h"
#include "sampler.h"

namespace tessaran::health {

double round1(double v) { return std::round(v * 10) / 10; }

MemorySample memoryFromBytes(std::uint64_t total, std::uint64_t avail) {
  if (total == 0) return {};
  std::uint64_t usedBytes = total - avail;
  MemorySample m;
  m.total = round1(static_cast<double>(total) * kBytesToGB);
  m.used = round1(static_cast<double>(usedBytes) * kBytesToGB);
  m.percent = round1(static_cast<double>(usedBytes) * 100 / static_cast<double>(total));
  return m;
}

bool diskFromBytes(std::string mount, std::uint64_t free, std::uint64_t total, DiskStat& out) {
  if (total == 0) return false;
  out.Mount = std::move(mount);
  out.FreeGB = round1(static_cast<double>(free) * kBytesToGB);
  out.TotalGB = round1(static_cast<double>(total) * kBytesToGB);
  out.UsedPercent = round1(static_cast<double>(total - free) * 100 / static_cast<double>(total));
  out.Status = EvaluateDiskStatus(out.UsedPercent);
  return true;
}

std::vector<DiskStat> fixedDrives(
    std::uint32_t mask, const std::function<unsigned(char letter)>& driveType,
    const std::function<bool(char letter, std::uint64_t& free, std::uint64_t& total)>& space) {
  std::vector<DiskStat> out;
  for (int i = 0; i < 26; ++i) {
    if ((mask & (std::uint32_t{1} << i)) == 0) continue;
    const char letter = static_cast<char>('A' + i);
    if (driveType(letter) != kDriveFixed) continue;
    std::uint64_t free = 0, total = 0;
    if (!space(letter, free, total)) continue;
    DiskStat d;
    if (!diskFromBytes(std::string{letter, ':'}, free, total, d)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::string EvaluateDiskStatus(double usedPercent) {
  if (usedPercent >= 92) return "critical";
  if (usedPercent >= 85) return "warn";
  return "ok";
}

std::string EvaluateOverallStatus(double cpuPercent, double ramPercent,
                                  const std::vector<DiskStat>& disks) {
  enum { ok, warn, critical } level = ok;
  if (cpuPercent >= 95 || ramPercent >= 95) {
    level = critical;
  } else if (cpuPercent >= 85 || ramPercent >= 85) {
    level = warn;
  }
  for (const DiskStat& d : disks) {
    if (d.Status == "critical") {
      level = critical;
    } else if (d.Status == "warn" && level == ok) {
      level = warn;
    }
  }
  switch (level) {
    case critical:
      return "critical";
    case warn:
      return "warn";
    default:
      return "ok";
  }
}

Collector::Collector(std::string rootDir) : root(std::move(rootDir)) {
  hostName = sys::hostName(root);
  cpuModel = sys::cpuModel(root);
  gpuName = sys::gpuName(root);
  sampleCPU();  // the first baseline, so that the first Collect already reports a load
}

std::unique_ptr<Collector> NewCollector() { return std::make_unique<Collector>("/"); }

double Collector::sampleCPU() {
  SystemTimes t;
  if (!sys::systemTimes(root, t)) return 0;
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mu);
    if (!hasPrev) {
      prevIdle = t.idle;
      prevKern = t.kernel;
      prevUser = t.user;
      hasPrev = true;
      return 0;
    }
    // Unsigned arithmetic wraps like the counters do.
    idle = t.idle - prevIdle;
    total = (t.kernel - prevKern) + (t.user - prevUser);
    prevIdle = t.idle;
    prevKern = t.kernel;
    prevUser = t.user;
  }
  if (total == 0 || idle > total) return 0;
  double load = static_cast<double>(total - idle) * 100 / static_cast<double>(total);
  if (load < 0) load = 0;
  if (load > 100) load = 100;
  return round1(load);
}

Snapshot Collector::Collect() {
  Snapshot s;
  s.Type = "health";
  s.CPUPercent = sampleCPU();
  MemorySample m = sys::memory(root);
  s.RAMUsedGB = m.used;
  s.RAMTotalGB = m.total;
  s.RAMPercent = m.percent;
  s.Disks = sys::disks(root);
  s.UptimeSec = sys::uptimeSec();
  s.Status = EvaluateOverallStatus(s.CPUPercent, s.RAMPercent, s.Disks);
  s.CPUCores = sys::logicalProcessors();
  s.LANIPs = sys::collectLANIPs();
  s.OS = sys::osName();
  s.HostName = hostName;
  s.CPUModel = cpuModel;
  s.GPUName = gpuName;
  return s;
}

std::string Encode(const Snapshot& s) {
  using protocol::FormatJSONNumber;
  using protocol::QuoteJSON;
  std::string out;
  out.reserve(512);
  auto key = [&out](const char* k) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  out += '{';
  key("type");
  out += QuoteJSON(s.Type);
  key("status");
  out += QuoteJSON(s.Status);
  key("hostName");
  out += QuoteJSON(s.HostName);
  key("os");
  out += QuoteJSON(s.OS);
  key("cpuModel");
  out += QuoteJSON(s.CPUModel);
  key("cpuCores");
  out += std::to_string(s.CPUCores);
  key("cpuPercent");
  out += FormatJSONNumber(s.CPUPercent);
  key("gpuName");
  out += QuoteJSON(s.GPUName);
  key("ramUsedGB");
  out += FormatJSONNumber(s.RAMUsedGB);
  key("ramTotalGB");
  out += FormatJSONNumber(s.RAMTotalGB);
  key("ramPercent");
  out += FormatJSONNumber(s.RAMPercent);
  key("uptimeSec");
  out += std::to_string(s.UptimeSec);
  key("lanIPs");
  if (s.LANIPs.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < s.LANIPs.size(); ++i) {
      if (i > 0) out += ',';
      out += QuoteJSON(s.LANIPs[i]);
    }
    out += ']';
  }
  key("disks");
  if (s.Disks.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < s.Disks.size(); ++i) {
      const DiskStat& d = s.Disks[i];
      if (i > 0) out += ',';
      out += "{\"mount\":";
      out += QuoteJSON(d.Mount);
      out += ",\"freeGB\":";
      out += FormatJSONNumber(d.FreeGB);
      out += ",\"totalGB\":";
      out += FormatJSONNumber(d.TotalGB);
      out += ",\"usedPercent\":";
      out += FormatJSONNumber(d.UsedPercent);
      out += ",\"status\":";
      out += QuoteJSON(d.Status);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace tessaran::health
