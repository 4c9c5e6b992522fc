// Health telemetry: measures this PC into a health report (processor load, memory, fixed disks,
// uptime, LAN addresses, processor and graphics adapter names) with an overall verdict, and
// writes that report as the JSON text sent on the control channel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaran::health {

// One local fixed disk (a drive letter on Windows, a mounted block-device file system on Linux).
struct DiskStat {
  std::string Mount;       // "C:" on Windows, the mount point on Linux
  double FreeGB = 0;       // free space available to the host's user, GiB, one decimal
  double TotalGB = 0;      // size available to the host's user, GiB, one decimal
  double UsedPercent = 0;  // 0 to 100, one decimal
  std::string Status;      // "ok", "warn" or "critical"

  bool operator==(const DiskStat&) const = default;
};

// One health report.
struct Snapshot {
  std::string Type;    // always "health"
  std::string Status;  // "ok", "warn" or "critical"
  std::string HostName;
  std::string OS;  // "Windows (amd64)", "Linux (amd64)", ...
  std::string CPUModel;
  std::int64_t CPUCores = 0;  // logical processors available to the process
  double CPUPercent = 0;      // load since the previous sample, one decimal
  std::string GPUName;
  double RAMUsedGB = 0;
  double RAMTotalGB = 0;
  double RAMPercent = 0;
  std::uint64_t UptimeSec = 0;
  std::vector<std::string> LANIPs;  // IPv4 addresses of the active adapters
  std::vector<DiskStat> Disks;

  bool operator==(const Snapshot&) const = default;
};

// The report's JSON text: one object, every key always present in the order above, no white
// space, empty lists as null.
std::string Encode(const Snapshot& s);

// "critical" from 92 % used, "warn" from 85 %, else "ok" (the value already rounded to one
// decimal).
std::string EvaluateDiskStatus(double usedPercent);
// The worst of the processor and memory verdict (85 and 95 %) and every disk's verdict.
std::string EvaluateOverallStatus(double cpuPercent, double ramPercent,
                                  const std::vector<DiskStat>& disks);

// Measures the PC. Facts that do not change (host name, processor model, graphics adapter) are
// read once at creation; the rest on every Collect. Collect may run on several threads at once;
// each call's processor load covers the time since whichever call sampled just before it.
class Collector {
 public:
  // root is the directory under which the Linux measurements find /proc, /sys and the PCI ID
  // database: "/" for this machine (NewCollector), a prepared tree in tests. Windows ignores it.
  explicit Collector(std::string root);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Never fails: every measurement has a neutral fallback.
  Snapshot Collect();

 private:
  double sampleCPU();

  std::mutex mu;  // guards hasPrev, prevIdle, prevKern, prevUser
  bool hasPrev = false;
  std::uint64_t prevIdle = 0;
  std::uint64_t prevKern = 0;  // kernel time, idle time included
  std::uint64_t prevUser = 0;
  std::string cpuModel;
  std::string gpuName;
  std::string hostName;
  std::string root;
};

// A collector of this machine, with its first processor baseline already taken.
std::unique_ptr<Collector> NewCollector();

}  // namespace tessaran::health
