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
#include "turn_tls_tunnel.h"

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

bool IsTurnOverTCP(const IceURLCheck& c) {
  constexpr std::string_view tcp = "?transport=tcp";
  return !c.stun && c.url.size() > tcp.size() &&
         std::string_view(c.url).substr(c.url.size() - tcp.size()) == tcp;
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
    // TLS runs over TCP only (no DTLS); the stack is given the host's own tunnel in its place.
    if (transport == "udp") return refuse("TURN su TLS solo con transport=tcp");
    transport = "tcp";
    r.tls = true;
    r.host = host;
    r.port = port;
  }
  r.url = TurnURL(username, credential, host, port, transport);
  return r;
}

std::string TurnURL(std::string_view username, std::string_view credential, std::string_view host,
                    int port, std::string_view transport) {
  std::string url = fmt::format("turn://{}:{}@{}:{}", PercentEncode(username),
                                PercentEncode(credential), host, port);
  if (!transport.empty()) url += fmt::format("?transport={}", transport);
  return url;
}

bool HoldsBackTurnOverTCP(const IceSettings& ice) {
  if (ice.turnOverTCPWithUDP) return false;
  bool udp = false, tcp = false;
  for (const auto& server : ice.servers) {
    for (const auto& url : server.URLs) {
      const IceURLCheck c = CheckIceURL(url, server.Username, server.Credential);
      if (c.url.empty() || c.stun) continue;
      (IsTurnOverTCP(c) ? tcp : udp) = true;
    }
  }
  return udp && tcp;
}

IceConfigured ConfigureIce(GstElement* webrtc, const IceSettings& ice,
                           std::vector<std::unique_ptr<TurnTlsTunnel>>& tunnels) {
  // webrtcbin takes one STUN server and any number of TURN servers.
  IceConfigured cfg;
  bool& stunSet = cfg.stun;
  const bool holdBackTCP = HoldsBackTurnOverTCP(ice);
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
      if (holdBackTCP && IsTurnOverTCP(c)) {
        LogOnce(fmt::format(
            "[webrtc] Server TURN su TCP ({}) tenuto di riserva: usato solo se TURN su UDP non "
            "risponde",
            c.shown));
        continue;
      }
      if (c.tls) {
        std::string host = c.host;
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        auto [tunnel, err] = TurnTlsTunnel::Open({host, std::to_string(c.port), ice.caFile});
        if (err) {
          LogOnce(
              fmt::format("[webrtc] Server ICE non utilizzabile ({}): {}", c.shown, err.Text()));
          continue;
        }
        c.url =
            TurnURL(server.Username, server.Credential, "127.0.0.1", tunnel->LocalPort(), "tcp");
        tunnels.push_back(std::move(tunnel));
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

namespace {

bool AllOf(std::string_view s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }

bool IsDigit(char c) { return g_ascii_isdigit(c); }
bool IsIceChar(char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; }

// A decimal number of at most maxDigits digits within [min, max].
bool Number(std::string_view s, std::size_t maxDigits, std::uint64_t min, std::uint64_t max) {
  if (s.empty() || s.size() > maxDigits || !AllOf(s, IsDigit)) return false;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v >= min && v <= max;
}

bool IPLiteral(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  GInetAddress* a = g_inet_address_new_from_string(std::string(s).c_str());
  if (a == nullptr) return false;
  g_object_unref(a);
  return true;
}

bool MDNSName(std::string_view s) {
  return s.size() <= 253 && IsMDNSName(s) &&
         AllOf(s, [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string RemoteCandidateProblem(std::string_view line) {
  constexpr std::size_t kMaxLine = 1024;
  constexpr std::string_view prefix = "candidate:";
  if (line.size() > kMaxLine) return "troppo lungo";
  if (line.substr(0, prefix.size()) != prefix) return "manca \"candidate:\"";
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x21 && c != ' ') return "carattere di controllo";
    if (static_cast<unsigned char>(c) > 0x7e) return "carattere non ASCII";
  }
  // Fields are separated by exactly one space, as the ICE agent splits them.
  std::vector<std::string_view> f;
  for (std::string_view rest = line.substr(prefix.size());;) {
    const auto sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    if (f.back().empty()) return "campo vuoto";
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (f.size() < 8) return "campi mancanti";
  if (f.size() % 2 != 0) return "attributo senza valore";
  if (f[0].size() > 32 || !AllOf(f[0], IsIceChar)) return "foundation non valida";
  if (!Number(f[1], 3, 1, 256)) return "componente non valido";
  const std::string transport = Lower(f[2]);
  if (transport != "udp" && transport != "tcp") return "trasporto non valido";
  if (!Number(f[3], 10, 1, 0xFFFFFFFFu)) return "priorità non valida";
  if (!IPLiteral(f[4]) && !MDNSName(f[4])) return "indirizzo non valido";
  // Port 9 (discard) or 0 stands for an active TCP candidate's unknown port.
  if (!Number(f[5], 5, transport == "tcp" ? 0 : 1, 65535)) return "porta non valida";
  if (f[6] != "typ") return "manca \"typ\"";
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay") {
    return "tipo non valido";
  }
  bool tcptype = false;
  std::set<std::string_view> seen;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    const std::string_view name = f[i], value = f[i + 1];
    if (name.size() > 32 || value.size() > 256) return "attributo troppo lungo";
    if (!seen.insert(name).second) return "attributo ripetuto";
    if (name == "raddr") {
      if (!IPLiteral(value) && !MDNSName(value)) return "raddr non valido";
    } else if (name == "rport") {
      if (!Number(value, 5, 0, 65535)) return "rport non valido";
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so") return "tcptype non valido";
      tcptype = true;
    }
  }
  if (transport == "tcp" && !tcptype) return "candidato TCP senza tcptype";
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
