// The measurements on Windows: the registry for the fixed facts, kernel32 procedures looked up
// by name at first use for the changing ones, and the adapter list of the IP helper.
// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sampler.h"
#include "text.h"
#include "win32.h"

namespace tessaran::health {
namespace {

// The Windows FILETIME: a count of 100-nanosecond units split in two halves.
struct fileTime {
  std::uint32_t Low;
  std::uint32_t High;
  std::uint64_t value() const { return (static_cast<std::uint64_t>(High) << 32) | Low; }
};

// The Windows MEMORYSTATUSEX.
struct memoryStatusEx {
  std::uint32_t Length;
  std::uint32_t MemoryLoad;
  std::uint64_t TotalPhys;
  std::uint64_t AvailPhys;
  std::uint64_t TotalPageFile;
  std::uint64_t AvailPageFile;
  std::uint64_t TotalVirtual;
  std::uint64_t AvailVirtual;
  std::uint64_t AvailExtendedVirtual;
};
static_assert(sizeof(memoryStatusEx) == 64);
static_assert(offsetof(memoryStatusEx, TotalPhys) == 8);
static_assert(offsetof(memoryStatusEx, AvailExtendedVirtual) == 56);

// A procedure of kernel32.dll by name; null when it cannot be found.
template <typename Fn>
Fn kernel32Proc(const char* name) {
  HMODULE dll = ::LoadLibraryW(L"kernel32.dll");
  if (dll == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

using GetSystemTimesFn = BOOL(WINAPI*)(fileTime*, fileTime*, fileTime*);
using GlobalMemoryStatusExFn = BOOL(WINAPI*)(memoryStatusEx*);
using GetLogicalDrivesFn = DWORD(WINAPI*)();
using GetDriveTypeWFn = UINT(WINAPI*)(const wchar_t*);
using GetDiskFreeSpaceExWFn = BOOL(WINAPI*)(const wchar_t*, ULARGE_INTEGER*, ULARGE_INTEGER*,
                                            ULARGE_INTEGER*);
using GetTickCount64Fn = ULONGLONG(WINAPI*)();

// Each looked up once, at its first use, and kept.
GetSystemTimesFn procGetSystemTimes() {
  static const auto fn = kernel32Proc<GetSystemTimesFn>("GetSystemTimes");
  return fn;
}
GlobalMemoryStatusExFn procGlobalMemoryStatusEx() {
  static const auto fn = kernel32Proc<GlobalMemoryStatusExFn>("GlobalMemoryStatusEx");
  return fn;
}
GetLogicalDrivesFn procGetLogicalDrives() {
  static const auto fn = kernel32Proc<GetLogicalDrivesFn>("GetLogicalDrives");
  return fn;
}
GetDriveTypeWFn procGetDriveTypeW() {
  static const auto fn = kernel32Proc<GetDriveTypeWFn>("GetDriveTypeW");
  return fn;
}
GetDiskFreeSpaceExWFn procGetDiskFreeSpaceExW() {
  static const auto fn = kernel32Proc<GetDiskFreeSpaceExWFn>("GetDiskFreeSpaceExW");
  return fn;
}
GetTickCount64Fn procGetTickCount64() {
  static const auto fn = kernel32Proc<GetTickCount64Fn>("GetTickCount64");
  return fn;
}

constexpr DWORD kKeyQueryValue = 0x0001;  // KEY_QUERY_VALUE

std::string utf8(const wchar_t* s, std::size_t n) { return win32::Narrow(std::wstring_view(s, n)); }

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A REG_SZ or REG_EXPAND_SZ value of a key under HKEY_LOCAL_MACHINE, taken as stored.
bool readRegistryString(const wchar_t* keyPath, const wchar_t* valueName, std::string& out) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, kKeyQueryValue, &key) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = false;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &got) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::size_t n = std::min<std::size_t>(got / sizeof(wchar_t), buf.size());
      n = static_cast<std::size_t>(std::find(buf.data(), buf.data() + n, L'\0') - buf.data());
      out = utf8(buf.data(), n);
      ok = true;
    }
  }
  ::RegCloseKey(key);
  return ok;
}

std::string readCPUModelWin() {
  std::string value;
  if (!readRegistryString(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                          L"ProcessorNameString", value)) {
    return "CPU Windows";
  }
  return trimSpace(value);
}

std::string readGPUNameWin() {
  for (const wchar_t* sub : {L"0000", L"0001", L"0002"}) {
    std::wstring path =
        L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
    path += sub;
    std::string value;
    if (!readRegistryString(path.c_str(), L"DriverDesc", value)) continue;
    std::string name = trimSpace(value);
    if (name.empty()) continue;
    if (text::AsciiLower(name).find("microsoft basic") != std::string::npos) continue;
    return name;
  }
  return "GPU Windows";
}

MemorySample sampleMemoryWin() {
  auto fn = procGlobalMemoryStatusEx();
  if (fn == nullptr) return {};
  memoryStatusEx m{};
  m.Length = sizeof m;
  if (fn(&m) == 0) return {};
  return memoryFromBytes(m.TotalPhys, m.AvailPhys);
}

std::vector<DiskStat> sampleDisksWin() {
  auto logicalDrives = procGetLogicalDrives();
  auto driveType = procGetDriveTypeW();
  auto freeSpace = procGetDiskFreeSpaceExW();
  if (logicalDrives == nullptr || driveType == nullptr || freeSpace == nullptr) return {};
  auto root = [](char letter) { return std::wstring{static_cast<wchar_t>(letter), L':', L'\\'}; };
  return fixedDrives(
      logicalDrives(), [&](char letter) { return driveType(root(letter).c_str()); },
      [&](char letter, std::uint64_t& free, std::uint64_t& total) {
        ULARGE_INTEGER f{}, t{}, tf{};
        if (freeSpace(root(letter).c_str(), &f, &t, &tf) == 0) return false;
        free = f.QuadPart;
        total = t.QuadPart;
        return true;
      });
}

std::string ipv4Text(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

namespace sys {

std::string hostName(const std::string&) {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "Windows PC";
  std::vector<wchar_t> buf(size + 1, L'\0');
  size = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return "Windows PC";
  }
  std::string name = utf8(buf.data(), size);
  return name.empty() ? "Windows PC" : name;
}

std::string cpuModel(const std::string&) { return readCPUModelWin(); }
std::string gpuName(const std::string&) { return readGPUNameWin(); }

bool systemTimes(const std::string&, SystemTimes& out) {
  auto fn = procGetSystemTimes();
  if (fn == nullptr) return false;
  fileTime idle{}, kernel{}, user{};
  if (fn(&idle, &kernel, &user) == 0) return false;
  out.idle = idle.value();
  out.kernel = kernel.value();
  out.user = user.value();
  return true;
}

MemorySample memory(const std::string&) { return sampleMemoryWin(); }
std::vector<DiskStat> disks(const std::string&) { return sampleDisksWin(); }

std::uint64_t uptimeSec() {
  auto fn = procGetTickCount64();
  return fn == nullptr ? 0 : static_cast<std::uint64_t>(fn()) / 1000;
}

std::int64_t logicalProcessors() {
  static const std::int64_t count = [] {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) &&
        processMask != 0) {
      return static_cast<std::int64_t>(std::popcount(static_cast<std::uint64_t>(processMask)));
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::int64_t>(info.dwNumberOfProcessors);
  }();
  return count;
}

std::vector<std::string> collectLANIPs() {
  std::vector<std::string> out;
  const ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf;
  ULONG size = 15000;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out.push_back(ipv4Text(reinterpret_cast<const unsigned char*>(&in->sin_addr)));
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(b, b + 12, kMapped)) out.push_back(ipv4Text(b + 12));
      }
    }
  }
  return out;
}

std::string osName() { return "Windows (amd64)"; }

}  // namespace sys
}  // namespace tessaran::health
