// Signalling URLs, and the proxy the environment names for them.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>

#include "signal_conn.h"
#include "text.h"

namespace tessaran::webrtcagent {

namespace asio = boost::asio;

namespace {

std::string getenvAny(const char* upper, const char* low) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(low); v && *v) return v;
  return {};
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits "host:port" or "[v6]:port"; port empty when absent. False when malformed.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (rest.empty()) {
      port.clear();
    } else if (rest.front() == ':') {
      port = std::string(rest.substr(1));
    } else {
      return false;
    }
  } else {
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos && hp.find(':') != colon) return false;  // bare v6
    host = std::string(hp.substr(0, colon));
    port = colon == std::string_view::npos ? std::string() : std::string(hp.substr(colon + 1));
  }
  if (host.empty()) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isLoopbackHost(const std::string& host) {
  if (text::AsciiLower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  const std::string h = text::AsciiLower(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = text::AsciiLower(noProxy.substr(start, end - start));
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string eHost = entry, ePort;
    if (!splitHostPort(entry, eHost, ePort)) {
      eHost = entry;
      ePort.clear();
    }
    if (!ePort.empty() && ePort != port) continue;
    if (!eHost.empty() && eHost.front() == '.') eHost.erase(0, 1);
    if (eHost.empty()) continue;
    if (h == eHost) return true;
    if (h.size() > eHost.size() && h.compare(h.size() - eHost.size(), eHost.size(), eHost) == 0 &&
        h[h.size() - eHost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::pair<ParsedURL, Error> ParseWebSocketURL(const std::string& url) {
  ParsedURL u;
  const Error bad("malformed ws or wss URL");
  auto sep = url.find("://");
  if (sep == std::string::npos) return {u, bad};
  const std::string scheme = text::AsciiLower(url.substr(0, sep));
  if (scheme == "ws") {
    u.TLS = false;
  } else if (scheme == "wss") {
    u.TLS = true;
  } else {
    return {u, bad};
  }
  std::string rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.Target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.Target.front() == '?') u.Target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return {u, bad};
  if (!splitHostPort(authority, u.Host, u.Port)) return {u, bad};
  if (u.Port.empty()) u.Port = u.TLS ? "443" : "80";
  return {u, Error()};
}

ProxySetting ProxyFor(const ParsedURL& target) {
  ProxySetting none;
  std::string proxy =
      target.TLS ? getenvAny("HTTPS_PROXY", "https_proxy") : getenvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopbackHost(target.Host)) return none;
  if (noProxyMatches(getenvAny("NO_PROXY", "no_proxy"), target.Host, target.Port)) return none;
  std::string rest = proxy;
  if (auto sep = rest.find("://"); sep != std::string::npos) {
    std::string scheme = text::AsciiLower(rest.substr(0, sep));
    if (scheme != "http") return none;  // only plain HTTP proxies speak CONNECT here
    rest = rest.substr(sep + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.erase(slash);
  ProxySetting p;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    p.Authorization = "Basic " + base64(percentDecode(rest.substr(0, at)));
    rest = rest.substr(at + 1);
  }
  if (!splitHostPort(rest, p.Host, p.Port)) return none;
  if (p.Port.empty()) p.Port = "80";
  return p;
}

}  // namespace tessaran::webrtcagent
