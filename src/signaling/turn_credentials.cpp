#include <algorithm>

#include "digest.h"
#include "local_server.h"
#include "protocol.h"

namespace tessaran::signaling {

namespace {

// "turn:host:port?transport=tcp" -> "host:port"; empty when the URL has no host.
std::string hostPort(std::string_view url) {
  const auto colon = url.find(':');
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('?'));
  return std::string(rest);
}

}  // namespace

Error CheckTurnURL(std::string_view url) {
  if (!url.starts_with("turn:") && !url.starts_with("turns:")) {
    return Error(fmt::format("URL TURN \"{}\" non valido: deve iniziare con turn: o turns:", url));
  }
  if (hostPort(url).empty() || url.find_first_of(" \t\"\\") != std::string_view::npos) {
    return Error(fmt::format("URL TURN \"{}\" non valido: manca il nome del server", url));
  }
  return Error();
}

std::string IceServersMessage(const TurnSettings& turn, const std::string& code,
                              std::int64_t unixNow) {
  // Credentials of coturn's shared-secret scheme: the user name carries its own expiry.
  const std::string username = fmt::format("{}:{}", unixNow + turn.TTL.count(), code);
  const std::string credential = Base64(HmacSha1(turn.Secret, username));
  std::vector<std::string> stun;
  std::string urls;
  for (const auto& u : turn.URLs) {
    if (!urls.empty()) urls += ',';
    urls += protocol::QuoteJSON(u);
    if (u.starts_with("turn:")) {
      std::string s = "stun:" + hostPort(u);
      if (std::find(stun.begin(), stun.end(), s) == stun.end()) stun.push_back(std::move(s));
    }
  }
  std::string out = "{\"type\":\"ice_servers\",\"iceServers\":[";
  if (!stun.empty()) {
    out += "{\"urls\":[";
    for (std::size_t i = 0; i < stun.size(); ++i) {
      if (i) out += ',';
      out += protocol::QuoteJSON(stun[i]);
    }
    out += "]},";
  }
  out += fmt::format("{{\"urls\":[{}],\"username\":{},\"credential\":{}}}]}}\n", urls,
                     protocol::QuoteJSON(username), protocol::QuoteJSON(credential));
  return out;
}

}  // namespace tessaran::signaling
