// The measurements on Linux: /proc and /sys under the collector's root, the boot clock, the
// kernel's interface list and the process's processor affinity.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sampler.h"

namespace tessaran::health::sys {
namespace {

namespace fs = std::filesystem;

// An absolute path of the running system, placed under root.
std::string at(const std::string& root, std::string_view path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Calls fn for every line of text, without its line feed, until fn returns false.
template <typename Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> parseU64(std::string_view s, int base = 10) {
  s = trim(s);
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// The mount table escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view o = s.substr(i + 1, 3);
      if (std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// File systems on block devices that hold fixed images or removable media rather than a disk
// the user stores data on (snap packages, live media, optical discs).
bool isImageFileSystem(std::string_view type) {
  return type == "squashfs" || type == "iso9660" || type == "udf" || type == "erofs" ||
         type == "cramfs";
}

// Whether the block device (or, for a partition, its disk) is removable media.
bool isRemovable(const std::string& root, const std::string& device) {
  std::string name = fs::path(device).filename().string();
  std::error_code ec;
  fs::path real = fs::canonical(at(root, device), ec);
  if (!ec) name = real.filename().string();
  std::string dir = at(root, "/sys/class/block/" + name);
  for (const char* rel : {"/removable", "/../removable"}) {
    if (auto v = readFile(dir + rel)) return trim(*v) == "1";
  }
  return false;
}

std::string hex4(std::uint64_t v) { return fmt::format("{:04x}", v); }

// "<vendor> <device>" from the PCI ID database, "<vendor> Device <id>" when only the vendor is
// listed, "<vendor id>:<device id>" without a database entry.
std::string pciName(const std::string& root, std::uint64_t vendor, std::uint64_t device) {
  std::string v = hex4(vendor);
  std::string d = hex4(device);
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(at(root, db));
    if (!in) continue;
    std::string vendorName;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (vendorName.empty()) {
        if (line.size() > 6 && line.compare(0, 4, v) == 0 && line[4] == ' ') {
          vendorName = std::string(trim(std::string_view(line).substr(4)));
        }
        continue;
      }
      if (line[0] != '\t') break;  // the next vendor: the device is not listed
      if (line.size() > 7 && line[1] != '\t' && line.compare(1, 4, d) == 0 && line[5] == ' ') {
        return vendorName + " " + std::string(trim(std::string_view(line).substr(5)));
      }
    }
    if (!vendorName.empty()) return vendorName + " Device " + d;
  }
  return v + ":" + d;
}

// The PCI vendor and device IDs of a device directory, if it is a PCI device.
std::optional<std::string> pciDeviceName(const std::string& root, const std::string& dir) {
  auto vendor = readFile(dir + "/vendor");
  auto device = readFile(dir + "/device");
  if (!vendor || !device) return std::nullopt;
  auto v = parseU64(*vendor, 16);
  auto d = parseU64(*device, 16);
  if (!v || !d) return std::nullopt;
  return pciName(root, *v, *d);
}

// Directory entries of dir whose names pass keep, sorted by name (numbers by value).
template <typename Keep>
std::vector<std::string> sortedEntries(const std::string& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (keep(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

}  // namespace

std::string hostName(const std::string& root) {
  auto text = readFile(at(root, "/proc/sys/kernel/hostname"));
  std::string name = text ? std::string(trim(*text)) : std::string();
  return name.empty() ? "Linux PC" : name;
}

std::string cpuModel(const std::string& root) {
  auto text = readFile(at(root, "/proc/cpuinfo"));
  if (!text) return "CPU Linux";
  std::optional<std::string> model;
  // "model name" on x86; older ARM kernels give "Processor".
  for (std::string_view wanted : {"model name", "Processor"}) {
    eachLine(*text, [&](std::string_view line) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)) != wanted) return true;
      model = std::string(trim(line.substr(colon + 1)));
      return false;
    });
    if (model) return *model;
  }
  return "CPU Linux";
}

std::string gpuName(const std::string& root) {
  // Graphics cards the kernel drives (card0, card1, ...; not their connectors), then any PCI
  // device of the display class. Cards without PCI IDs (firmware frame buffers) are passed over.
  std::string drm = at(root, "/sys/class/drm");
  for (const std::string& card : sortedEntries(drm, [](const std::string& n) {
         return n.size() > 4 && n.starts_with("card") &&
                std::all_of(n.begin() + 4, n.end(), [](char c) { return c >= '0' && c <= '9'; });
       })) {
    if (auto name = pciDeviceName(root, drm + "/" + card + "/device")) return *name;
  }
  std::string pci = at(root, "/sys/bus/pci/devices");
  for (const std::string& dev : sortedEntries(pci, [](const std::string&) { return true; })) {
    auto cls = readFile(pci + "/" + dev + "/class");
    if (!cls || !trim(*cls).starts_with("0x03")) continue;
    if (auto name = pciDeviceName(root, pci + "/" + dev)) return *name;
  }
  return "GPU Linux";
}

bool systemTimes(const std::string& root, SystemTimes& out) {
  auto text = readFile(at(root, "/proc/stat"));
  if (!text) return false;
  bool ok = false;
  eachLine(*text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal [guest guest_nice: already in user, nice]
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
      auto n = parseU64(f[i + 1]);
      if (!n) return false;
      v[i] = *n;
    }
    if (f.size() < 5) return false;
    out.user = v[0] + v[1];
    out.idle = v[3] + v[4];
    out.kernel = v[2] + v[5] + v[6] + v[7] + out.idle;
    ok = true;
    return false;
  });
  return ok;
}

MemorySample memory(const std::string& root) {
  auto text = readFile(at(root, "/proc/meminfo"));
  if (!text) return {};
  std::optional<std::uint64_t> total, avail;
  std::uint64_t freeKB = 0, buffers = 0, cached = 0;
  eachLine(*text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) return true;
    auto kb = parseU64(f[1]);
    if (!kb) return true;
    if (f[0] == "MemTotal:") total = *kb;
    if (f[0] == "MemAvailable:") avail = *kb;
    if (f[0] == "MemFree:") freeKB = *kb;
    if (f[0] == "Buffers:") buffers = *kb;
    if (f[0] == "Cached:") cached = *kb;
    return true;
  });
  if (!total) return {};
  // Kernels before 3.14 lack MemAvailable; free, buffers and page cache come closest.
  std::uint64_t availKB = avail ? *avail : freeKB + buffers + cached;
  availKB = std::min(availKB, *total);
  return memoryFromBytes(*total * 1024, availKB * 1024);
}

std::vector<DiskStat> disks(const std::string& root) {
  std::vector<DiskStat> out;
  auto text = readFile(at(root, "/proc/self/mounts"));
  if (!text) return out;
  std::set<std::string> seen;
  eachLine(*text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 3) return true;
    // Local file systems sit on a block device; pseudo (proc, tmpfs, overlay) and network
    // (host:/path, //server/share) file systems do not.
    std::string device = unescapeMountField(f[0]);
    std::string mount = unescapeMountField(f[1]);
    if (!device.starts_with("/dev/") || isImageFileSystem(f[2])) return true;
    std::error_code ec;
    fs::path real = fs::canonical(at(root, device), ec);
    std::string key = ec ? device : real.string();
    if (seen.count(key) > 0) return true;  // a bind mount or another subvolume of the same disk
    if (isRemovable(root, device)) return true;
    struct statvfs st;
    if (::statvfs(at(root, mount).c_str(), &st) != 0) return true;
    // As df: what the user may still write, and the size without the blocks kept for root.
    std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    std::uint64_t used = (st.f_blocks - std::min(st.f_bfree, st.f_blocks)) * unit;
    std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    DiskStat d;
    if (!diskFromBytes(mount, free, used + free, d)) return true;
    seen.insert(key);
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

std::uint64_t uptimeSec() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::int64_t logicalProcessors() {
  static const std::int64_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<std::int64_t>(CPU_COUNT(&set));
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<std::int64_t>(n > 0 ? n : 1);
  }();
  return count;
}

std::vector<std::string> collectLANIPs() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // Up and running (carrier present), and not the loopback interface.
    unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::string osName() {
  static const std::string name = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string("Linux");
    std::string m = u.machine;
    // Architectures named as the Windows host names them (amd64, arm64, 386, arm), so that a
    // report reads the same from either platform.
    if (m == "x86_64") {
      m = "amd64";
    } else if (m == "aarch64" || m == "arm64") {
      m = "arm64";
    } else if (m.size() == 4 && m[0] == 'i' && m.ends_with("86")) {
      m = "386";
    } else if (m.starts_with("armv")) {
      m = "arm";
    }
    return std::string(u.sysname) + " (" + m + ")";
  }();
  return name;
}

}  // namespace tessaran::health::sys
