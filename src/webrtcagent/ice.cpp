// ICE: the servers and addresses from the environment, webrtcbin's ICE agent, and the text of
// candidates in both directions.
#include <gio/gio.h>
#include <nice/agent.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

namespace {

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = s.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) &&
        g_ascii_isxdigit(s[i + 2])) {
      out.push_back(
          static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The reasons are logged once per process each: a server listed in the configuration would
// otherwise repeat the same line for every viewer.
void LogOnce(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    if (seen.size() >= 64 || !seen.insert(line).second) return;
  }
  log::Print(line);
}

}  // namespace

IceSettings IceSettings::Default() {
  IceSettings s;
  s.servers = {
      protocol::IceServer{{"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"}}};
  return s;
}

IceSettings IceSettings::FromEnvironment() {
  IceSettings s = Default();
  if (const char* v = std::getenv("TESSARAN_ICE_SERVERS"); v != nullptr) {
    s.servers = ParseIceURLList(v);
  }
  if (const char* v = std::getenv("TESSARAN_ICE_LOCAL_ADDRESSES"); v != nullptr) {
    s.localAddresses = SplitList(v);
  }
  return s;
}

std::vector<protocol::IceServer> ParseIceURLList(std::string_view list) {
  std::vector<protocol::IceServer> out;
  for (const std::string& item : SplitList(list)) {
    protocol::IceServer entry;
    std::string url = item;
    // "scheme:user:password@host..." -> the URL without its user part, and the two fields.
    const auto colon = url.find(':');
    const auto query = url.find('?');
    const auto at = url.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (colon != std::string::npos && at != std::string::npos && at > colon) {
      std::size_t from = colon + 1;
      if (url.compare(from, 2, "//") == 0) from += 2;
      const std::string userinfo = url.substr(from, at - from);
      const auto sep = userinfo.find(':');
      entry.Username = PercentDecode(userinfo.substr(0, sep));
      if (sep != std::string::npos) entry.Credential = PercentDecode(userinfo.substr(sep + 1));
      url = url.substr(0, colon + 1) + url.substr(at + 1);
    }
    entry.URLs.push_back(std::move(url));
    out.push_back(std::move(entry));
  }
  return out;
}

IceURLCheck CheckIceURL(std::string_view url, std::string_view username,
                        std::string_view credential) {
  IceURLCheck r;
  const auto colon = url.find(':');
  const std::string scheme = Lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  r.shown = fmt::format("{}:{}{}{}", scheme, rest, query.empty() ? "" : "?", query);
  auto refuse = [&r](std::string reason) {
    r.reason = std::move(reason);
    r.url.clear();
    return r;
  };
  if (rest.find('@') != std::string_view::npos) {
    // Never show what may be a password.
    r.shown = fmt::format("{}:…@{}", scheme, rest.substr(rest.rfind('@') + 1));
    return refuse(
        "utente e password vanno indicati a parte (username e credential, oppure -ice-user e "
        "-ice-password)");
  }
  if (scheme != "stun" && scheme != "turn" && scheme != "turns") {
    return refuse("schema non supportato (ammessi stun:, turn: e turns:)");
  }
  // Host: a name, an IPv4 address or an IPv6 address in brackets; then an optional port.
  std::string host;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("indirizzo IPv6 senza ']'");
    host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("porta non valida");
      portText = after.substr(1);
    }
    GInetAddress* a = g_inet_address_new_from_string(host.substr(1, host.size() - 2).c_str());
    if (a == nullptr) return refuse("indirizzo IPv6 non valido");
    g_object_unref(a);
  } else {
    const auto p = rest.find(':');
    host = std::string(rest.substr(0, p));
    if (p != std::string_view::npos) portText = rest.substr(p + 1);
    if (!ValidHostName(host)) return refuse("nome host mancante o non valido");
  }
  int port = scheme == "turns" ? 5349 : 3478;
  if (colon != std::string_view::npos && rest.find(':', host.size()) != std::string_view::npos) {
    if (portText.empty() || portText.size() > 5) return refuse("porta non valida");
    port = 0;
    for (char c : portText) {
      if (!g_ascii_isdigit(c)) return refuse("porta non valida");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return refuse("porta non valida");
  }
  std::string transport;
  if (!query.empty()) {
    if (scheme == "stun") return refuse("un URL stun: non ha parametri");
    const std::string q = Lower(query);
    if (q == "transport=udp") {
      transport = "udp";
    } else if (q == "transport=tcp") {
      transport = "tcp";
    } else {
      return refuse("parametro non supportato (ammesso solo transport=udp o transport=tcp)");
    }
  }
  if (scheme == "stun") {
    r.stun = true;
    r.url = fmt::format("stun://{}:{}", host, port);
    return r;
  }
  if (username.empty() || credential.empty()) {
    return refuse("utente o password TURN mancanti");
  }
  if (scheme == "turns") {
    // libnice speaks plain TCP to a "TLS" TURN server: the server's certificate would never
    // be checked, so the credentials would go to whoever answers.
    return refuse(
        "TURN su TLS non disponibile: la libreria ICE non verifica il certificato del server; "
        "usare turn:...?transport=tcp");
  }
  r.url = fmt::format("turn://{}:{}@{}:{}", PercentEncode(username), PercentEncode(credential),
                      host, port);
  if (!transport.empty()) r.url += "?transport=" + transport;
  return r;
}

IceConfigured ConfigureIce(GstElement* webrtc, const IceSettings& ice) {
  // webrtcbin takes one STUN server and any number of TURN servers.
  IceConfigured cfg;
  bool& stunSet = cfg.stun;
  for (const auto& server : ice.servers) {
    for (const auto& url : server.URLs) {
      IceURLCheck c = CheckIceURL(url, server.Username, server.Credential);
      if (c.url.empty()) {
        LogOnce(fmt::format("[webrtc] Server ICE non utilizzabile ({}): {}", c.shown, c.reason));
        continue;
      }
      if (c.stun) {
        if (!stunSet) g_object_set(webrtc, "stun-server", c.url.c_str(), nullptr);
        stunSet = true;
        continue;
      }
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", c.url.c_str(), &ok);
      if (ok) cfg.turn++;
      if (!ok) {
        LogOnce(fmt::format(
            "[webrtc] Server ICE non utilizzabile ({}): rifiutato dallo stack WebRTC", c.shown));
      }
    }
  }
  GstWebRTCICE* iceAgent = nullptr;
  g_object_get(webrtc, "ice-agent", &iceAgent, nullptr);
  if (iceAgent == nullptr) return cfg;
  NiceAgent* nice = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent") != nullptr) {
    g_object_get(iceAgent, "agent", &nice, nullptr);
  }
  if (nice != nullptr) {
    // Never announce ports on the router by UPnP.
    g_object_set(nice, "upnp", FALSE, nullptr);
    // Keepalives that the viewer must answer: a viewer that vanished without a word (network
    // gone, machine asleep) fails ICE, and the connection with it, instead of staying
    // "connected" for as long as the host keeps sending.
    g_object_set(nice, "keepalive-conncheck", TRUE, nullptr);
    for (const auto& addr : ice.localAddresses) {
      NiceAddress na;
      nice_address_init(&na);
      if (nice_address_set_from_string(&na, addr.c_str())) {
        nice_agent_add_local_address(nice, &na);
      } else {
        log::Printf("[webrtc] Indirizzo ICE locale non valido: {}", addr);
      }
    }
    g_object_unref(nice);
  }
  gst_object_unref(iceAgent);
  return cfg;
}

std::string_view IceFailureCause(const IceConfigured& cfg, const GatheredCandidates& got) {
  if (cfg.turn > 0) return got.relay > 0 ? "unknown" : "turn_unreachable";
  // A STUN server that never answered: UDP does not leave this network.
  if (cfg.stun && got.srflx == 0) return "udp_blocked";
  return "no_turn";
}

std::string_view IceFailureText(std::string_view cause) {
  if (cause == "no_turn") {
    return "Connessione diretta non riuscita e nessun server TURN configurato: le due reti "
           "non si raggiungono senza un relay TURN.";
  }
  if (cause == "turn_unreachable") {
    return "Connessione non riuscita: il server TURN dell'host non risponde o ha rifiutato le "
           "credenziali.";
  }
  if (cause == "udp_blocked") {
    return "Connessione non riuscita: la rete dell'host blocca UDP; serve un server TURN su "
           "TCP (porta 443).";
  }
  return "Connessione P2P non riuscita (ICE).";
}

std::string CandidateInitJSON(const std::string& candidate, const std::string& mid,
                              unsigned mline) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("candidate");
  w.String(candidate.c_str(), static_cast<rapidjson::SizeType>(candidate.size()));
  w.Key("sdpMid");
  w.String(mid.c_str(), static_cast<rapidjson::SizeType>(mid.size()));
  w.Key("sdpMLineIndex");
  w.Uint(mline);
  w.Key("usernameFragment");
  w.Null();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string CandidateAddress(std::string_view line) {
  int field = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (field == 4) return std::string(line.substr(pos, end - pos));
    field++;
    pos = end;
  }
  return {};
}

bool IsMDNSName(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() <= suffix.size()) return false;
  std::string_view tail = host.substr(host.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(),
                    [](char a, char b) { return g_ascii_tolower(a) == b; });
}

}  // namespace tessaran::webrtcagent
