// Private to the health module: the rounding and conversion rules shared by both platforms, and
// the platform measurements behind the collector (health_linux.cpp, health_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "health.h"

namespace tessaran::health {

// v rounded to one decimal, halves away from zero.
double round1(double v);

// Bytes to units of 2^30.
inline constexpr double kBytesToGB = 9.313225746154785e-10;

struct MemorySample {
  double used = 0;
  double total = 0;
  double percent = 0;
};
// Used, total and percent from the physical memory size and the bytes still available;
// all 0 when total is 0.
MemorySample memoryFromBytes(std::uint64_t total, std::uint64_t avail);
// A disk entry from the space available to the user; ok is false when total is 0.
bool diskFromBytes(std::string mount, std::uint64_t free, std::uint64_t total, DiskStat& out);

// The fixed drives among those of the logical-drive mask (bit 0 is A:), in letter order: the
// drive type (3 is fixed) and the space (free to the user, total; false when unknown) are asked
// for each drive by its letter. Drives of another type, or whose space is unknown or zero, are
// left out.
inline constexpr unsigned kDriveFixed = 3;
std::vector<DiskStat> fixedDrives(
    std::uint32_t mask, const std::function<unsigned(char letter)>& driveType,
    const std::function<bool(char letter, std::uint64_t& free, std::uint64_t& total)>& space);

// Processor times since some fixed moment, in any one unit. kernel includes idle (as Windows
// counts it), so kernel + user is the whole elapsed processor time.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The platform measurements. root is the Collector's root (see health.h).
namespace sys {

// The host name, the processor model and the graphics adapter name, each with its fallback.
std::string hostName(const std::string& root);
std::string cpuModel(const std::string& root);
std::string gpuName(const std::string& root);
// False when the processor times cannot be read.
bool systemTimes(const std::string& root, SystemTimes& out);
MemorySample memory(const std::string& root);
std::vector<DiskStat> disks(const std::string& root);
std::uint64_t uptimeSec();
// Logical processors available to the process, counted once.
std::int64_t logicalProcessors();
std::vector<std::string> collectLANIPs();
// "Windows (amd64)", "Linux (amd64)", ...
std::string osName();

}  // namespace sys

}  // namespace tessaran::health
