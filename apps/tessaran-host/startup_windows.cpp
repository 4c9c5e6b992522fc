#include <winsock2.h>
// winsock2.h before windows.h
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "startup.h"
#include "win32.h"

namespace tessaran::host {

using win32::Narrow;

const char* platformName() { return "Windows"; }

const char* noFFmpegHint() {
  return "mettere ffmpeg.exe accanto a tessaran-host.exe o in una cartella del PATH";
}

const char* noScreenHint() {
  return "avviare l'host nella sessione dell'utente collegato, con lo schermo acceso";
}

std::vector<std::string> getLocalIPs() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<std::string> ips;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      const unsigned char* b = nullptr;
      if (sa->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      } else if (sa->sa_family == AF_INET6) {
        const unsigned char* v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(v6, prefix, 12) != 0) continue;
        b = v6 + 12;
      } else {
        continue;
      }
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      ips.emplace_back(text);
    }
  }
  return ips;
}

std::optional<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return Narrow(path);
}

std::optional<std::string> executableDir() {
  std::optional<std::string> path = executablePath();
  if (!path) return std::nullopt;
  std::size_t sep = path->find_last_of("\\/");
  if (sep == std::string::npos) return std::nullopt;
  return path->substr(0, sep);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wargv) {
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; i++) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

// The C runtime opens standard output and error in text mode, where every line feed is written
// as a carriage return and a line feed. The banner and the log lines end in a plain line feed on
// every platform, so both streams are switched to binary mode; the console shows them the same.
void prepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tessaran::host
