#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "startup.h"

namespace tessaran::host {

const char* platformName() { return "Linux"; }

const char* noFFmpegHint() { return "installare ffmpeg (apt install ffmpeg)"; }

const char* noScreenHint() {
  return "serve un display X nella variabile DISPLAY (bash scripts/run ne avvia uno virtuale "
         "quando manca)";
}

std::vector<std::string> getLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  struct Entry {
    unsigned index;
    std::size_t order;
    std::string ip;
  };
  std::vector<Entry> entries;
  std::size_t order = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next, order++) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const unsigned char* b = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      b = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      b = v6.s6_addr + 12;
    } else {
      continue;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    entries.push_back({::if_nametoindex(a->ifa_name), order, text});
  }
  ::freeifaddrs(list);
  // Interfaces in the system's order (by index), each with its addresses as reported.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<std::string> ips;
  for (Entry& e : entries) ips.push_back(std::move(e.ip));
  return ips;
}

std::optional<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::string> executableDir() {
  std::optional<std::string> path = executablePath();
  if (!path) return std::nullopt;
  const std::string& buf = *path;
  std::size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? "/" : buf.substr(0, slash);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

void prepareConsole() {}

}  // namespace tessaran::host
