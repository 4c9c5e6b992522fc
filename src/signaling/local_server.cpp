#include "local_server.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <ctime>

#include "core.h"
#include "room_store_bus.h"
#include "text.h"

namespace tessaran::signaling {

namespace asio = boost::asio;

namespace {

StringResponse textResponse(const Request& req, http::status status, std::string body,
                            std::string_view contentType = "text/plain; charset=utf-8") {
  StringResponse res{status, req.version()};
  res.set(http::field::content_type, std::string(contentType));
  if (contentType.starts_with("text/plain")) res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The host part (host and port) of an Origin such as "http://192.168.1.5:8787".
bool originHost(std::string_view origin, std::string_view& host) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  auto rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return true;
}

}  // namespace

// Connections ---------------------------------------------------------------------------------

ConnSlot::ConnSlot(std::shared_ptr<ConnCounter> c, asio::ip::address a, asio::ip::address k,
                   Kind kind_)
    : counter(std::move(c)), addr(std::move(a)), key(std::move(k)), kind(kind_) {}

ConnSlot::~ConnSlot() {
  std::lock_guard lock(counter->mu);
  if (kind == Kind::Loopback) {
    --counter->loopback;
    return;
  }
  --counter->total;
  if (kind != Kind::Counted) return;
  if (auto it = counter->perAddress.find(key); it != counter->perAddress.end()) {
    if (--it->second == 0) counter->perAddress.erase(it);
  }
}

void LogThrottle::Print(std::string line) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t unlogged = 0;
  {
    std::lock_guard lock(mu);
    if (last && now - *last < std::chrono::seconds(10)) {
      ++skipped;
      return;
    }
    last = now;
    unlogged = skipped;
    skipped = 0;
  }
  if (unlogged > 0) line += fmt::format(" (e altri {} nei 10 s precedenti)", unlogged);
  log::Print(line);
}

namespace {

// IPv4 addresses as such (also when mapped into IPv6).
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4();
  return a;
}

// What an address is counted under: an IPv6 address by its /64, which one machine can fill
// with addresses of its own at will.
asio::ip::address countKey(const asio::ip::address& a) {
  const auto p = plain(a);
  if (p.is_v4()) return p;
  auto bytes = p.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace

bool LocalServer::exempt(const asio::ip::address& addr) const {
  return limits.ExemptLoopback && plain(addr).is_loopback();
}

bool LocalServer::isProxy(const asio::ip::address& addr) const {
  const auto p = plain(addr);
  return std::find(proxies.begin(), proxies.end(), p) != proxies.end();
}

std::shared_ptr<ConnSlot> LocalServer::admitConnection(const asio::ip::address& addr) {
  const auto key = countKey(addr);
  {
    std::lock_guard lock(conns->mu);
    if (exempt(addr)) {
      if (conns->loopback < limits.MaxLoopbackConnections) {
        ++conns->loopback;
        return std::make_shared<ConnSlot>(conns, addr, key, ConnSlot::Kind::Loopback);
      }
    } else if (isProxy(addr)) {
      // A proxy carries many clients: only the total bounds it; its clients' own addresses
      // meet the join limits.
      if (conns->total < limits.MaxConnections) {
        ++conns->total;
        return std::make_shared<ConnSlot>(conns, addr, key, ConnSlot::Kind::Proxy);
      }
    } else {
      std::size_t& mine = conns->perAddress[key];
      const bool busy = conns->total * 4 >= limits.MaxConnections * 3;
      if (conns->total < limits.MaxConnections && mine < limits.MaxConnectionsPerAddress &&
          !(busy && mine >= limits.BusyConnectionsPerAddress)) {
        ++mine;
        ++conns->total;
        return std::make_shared<ConnSlot>(conns, addr, key, ConnSlot::Kind::Counted);
      }
      if (mine == 0) conns->perAddress.erase(key);
    }
  }
  count(Refusal::Connections);
  refusedConnections.Print(fmt::format(
      "[local-sig] Connessione da {} rifiutata: troppe connessioni aperte", addr.to_string()));
  return nullptr;
}

bool LocalServer::nearConnectionCap() {
  std::lock_guard lock(conns->mu);
  return conns->total * 4 >= limits.MaxConnections * 3 ||
         conns->loopback * 4 >= limits.MaxLoopbackConnections * 3;
}

bool LocalServer::allowJoin(const asio::ip::address& addr, bool hostPresent) {
  if (exempt(addr)) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto refill = [&](const joinBucket& b, int burst, std::chrono::milliseconds interval) {
    const double earned =
        std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(interval);
    return std::min<double>(burst, b.tokens + earned);
  };
  const auto full = [&](const allowance& a) {
    return refill(a.empty, limits.EmptyJoinBurst, limits.EmptyJoinInterval) >=
               limits.EmptyJoinBurst &&
           refill(a.busy, limits.HostJoinBurst, limits.HostJoinInterval) >= limits.HostJoinBurst;
  };
  const auto key = countKey(addr);
  std::lock_guard lock(mu);
  auto it = joins.find(key);
  if (it == joins.end()) {
    if (joins.size() >= 4096) {
      // A full allowance is the same as none on record.
      std::erase_if(joins, [&](const auto& kv) { return full(kv.second); });
    }
    it = joins
             .emplace(key, allowance{{double(limits.EmptyJoinBurst), now},
                                     {double(limits.HostJoinBurst), now}})
             .first;
  }
  allowance& a = it->second;
  a.empty.tokens = refill(a.empty, limits.EmptyJoinBurst, limits.EmptyJoinInterval);
  a.empty.at = now;
  a.busy.tokens = refill(a.busy, limits.HostJoinBurst, limits.HostJoinInterval);
  a.busy.at = now;
  // Once the scanning allowance is gone, every join is refused, so that a refusal tells nothing
  // about the code.
  if (a.empty.tokens < 1) return false;
  if (hostPresent) {
    if (a.busy.tokens < 1) return false;
    a.busy.tokens -= 1;
  } else {
    a.empty.tokens -= 1;
  }
  return true;
}

bool LocalServer::isOwnName(std::string_view name) {
  for (const auto& n : limits.HostNames) {
    if (n == name) return true;
  }
  std::call_once(namesOnce, [this] {
    std::string h;
    try {
      h = text::AsciiLower(asio::ip::host_name());
    } catch (...) {
    }
    if (h.empty()) return;
    ownNames.push_back(h);
    ownNames.push_back(h + ".local");
    // The fully qualified name, when the system knows one.
    try {
      asio::io_context ioc;
      asio::ip::tcp::resolver resolver(ioc);
      auto results = resolver.resolve(h, "", asio::ip::resolver_base::canonical_name);
      for (const auto& r : results) {
        std::string canon = text::AsciiLower(r.host_name());
        if (!canon.empty() && canon != h) ownNames.push_back(std::move(canon));
        break;
      }
    } catch (...) {
    }
  });
  for (const auto& n : ownNames) {
    if (n == name) return true;
  }
  return false;
}

std::optional<Response> LocalServer::refuseForeignHost(const Request& req) {
  const auto field = req.find(http::field::host);
  if (field == req.end()) return std::nullopt;  // nothing named (HTTP/1.0)
  const std::string_view value(field->value().data(), field->value().size());
  std::string_view name = value;
  bool ok = false;
  if (!name.empty() && name.front() == '[') {
    // An IPv6 literal, with or without a port.
    const auto close = name.find(']');
    beast::error_code ec;
    if (close != std::string_view::npos) {
      asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), ec);
      const std::string_view rest = name.substr(close + 1);
      ok = !ec && (rest.empty() || rest.front() == ':');
    }
  } else {
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      name = name.substr(0, colon);
    }
    std::string n = text::AsciiLower(name);
    if (!n.empty() && n.back() == '.') n.pop_back();
    beast::error_code ec;
    asio::ip::make_address_v4(n, ec);
    ok = !ec || n == "localhost" || isOwnName(n);
  }
  if (ok) return std::nullopt;
  count(Refusal::HostHeader);
  refusedHosts.Print(
      fmt::format("[local-sig] Richiesta rifiutata: l'intestazione Host \"{}\" non nomina "
                  "questo computer (i nomi pubblici si aggiungono con -public-name)",
                  value));
  return textResponse(req, http::status::forbidden,
                      "Nome host non servito da questo server (-public-name)\n");
}

std::shared_ptr<LocalServer> NewLocalServer(std::string webDir, std::string hostCode,
                                            bool pinRequired, std::string encoder, int width,
                                            int height, int fps, Limits limits,
                                            std::string hostKey) {
  return std::make_shared<LocalServer>(std::move(webDir), std::move(hostCode), pinRequired,
                                       std::move(encoder), width, height, fps, limits,
                                       std::move(hostKey), std::nullopt);
}

std::shared_ptr<LocalServer> NewRelayServer(std::string webDir, Limits limits, RelaySettings relay,
                                            Error& err) {
  for (const auto& p : relay.TrustedProxies) {
    beast::error_code ec;
    asio::ip::make_address(p, ec);
    if (ec) {
      err = Error(fmt::format("indirizzo di proxy non valido: \"{}\"", p));
      return nullptr;
    }
  }
  for (const auto& u : relay.Turn.URLs) {
    if (err = CheckTurnURL(u); err) return nullptr;
  }
  if (!relay.Turn.URLs.empty() && relay.Turn.Secret.empty()) {
    err = Error("-turn-url richiede -turn-secret");
    return nullptr;
  }
  std::unique_ptr<RoomStore> store;
  if (!relay.Bus.empty()) {
    store = NewBusRoomStore(relay.Bus, relay.BusReplicas, limits.MaxRooms, err);
    if (!store) return nullptr;
  }
  auto srv = std::make_shared<LocalServer>(std::move(webDir), "", false, "", 0, 0, 0, limits, "",
                                           std::move(relay), std::move(store));
  if (err = srv->Load(); err) return nullptr;
  return srv;
}

LocalServer::LocalServer(std::string webDir_, std::string hostCode_, bool pinRequired_,
                         std::string encoder_, int width_, int height_, int fps_, Limits limits_,
                         std::string hostKey_, std::optional<RelaySettings> relay_,
                         std::unique_ptr<RoomStore> store_)
    : limits(limits_),
      store(store_ ? std::move(store_) : NewLocalRoomStore(limits_.MaxRooms)),
      hostKey(std::move(hostKey_)),
      relay(std::move(relay_)),
      bindings(store->SharedBindings()),
      webDir(std::move(webDir_)),
      hostCode(std::move(hostCode_)),
      pinRequired(pinRequired_),
      encoder(std::move(encoder_)),
      width(width_),
      height(height_),
      fps(fps_) {
  if (!bindings) bindings = NewFileCodeBindings(relay ? relay->BindingsFile : std::string());
  if (relay) {
    for (const auto& p : relay->TrustedProxies) {
      beast::error_code ec;
      auto a = asio::ip::make_address(p, ec);
      if (!ec) proxies.push_back(plain(a));
    }
  }
}

Error LocalServer::Load() { return bindings->Load(); }

void LocalServer::count(Refusal r) { ++refusals[static_cast<std::size_t>(r)]; }

void LocalServer::dropClients() { store->Clear(); }

std::string LocalServer::iceServersFor(const std::string& code) {
  if (!relay || relay->Turn.URLs.empty()) return {};
  return IceServersMessage(relay->Turn, code, static_cast<std::int64_t>(std::time(nullptr)));
}

std::string LocalServer::metricsText() {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Refusal::Count_)>
      kReasons = {"connections", "host_header", "bad_request", "origin", "join_rate",
                  "host_slot",   "code_bound",  "rooms",       "idle",   "slow_reader"};
  std::size_t open = 0, loop = 0;
  {
    std::lock_guard lock(conns->mu);
    open = conns->total;
    loop = conns->loopback;
  }
  const auto& c = store->counters;
  std::string out;
  out += "# HELP tessaran_relay_hosts Hosts connected.\n# TYPE tessaran_relay_hosts gauge\n";
  out += fmt::format("tessaran_relay_hosts {}\n", c.hosts.load());
  out += "# HELP tessaran_relay_viewers Viewers connected, waiting ones included.\n";
  out += "# TYPE tessaran_relay_viewers gauge\n";
  out += fmt::format("tessaran_relay_viewers {}\n", c.viewers.load());
  out += "# HELP tessaran_relay_connections Open connections.\n";
  out += "# TYPE tessaran_relay_connections gauge\n";
  out += fmt::format("tessaran_relay_connections {}\n", open + loop);
  out += "# HELP tessaran_relay_pairings_total Host and viewer paired.\n";
  out += "# TYPE tessaran_relay_pairings_total counter\n";
  out += fmt::format("tessaran_relay_pairings_total {}\n", c.pairings.load());
  out += "# HELP tessaran_relay_messages_total Messages relayed.\n";
  out += "# TYPE tessaran_relay_messages_total counter\n";
  out += fmt::format("tessaran_relay_messages_total {}\n", c.messages.load());
  out += "# HELP tessaran_relay_code_bindings Codes bound to a host key.\n";
  out += "# TYPE tessaran_relay_code_bindings gauge\n";
  if (const long long n = bindings->Size(); n >= 0) {
    out += fmt::format("tessaran_relay_code_bindings {}\n", n);
  }
  out += "# HELP tessaran_relay_refusals_total Requests and clients turned away, by reason.\n";
  out += "# TYPE tessaran_relay_refusals_total counter\n";
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    out += fmt::format("tessaran_relay_refusals_total{{reason=\"{}\"}} {}\n", kReasons[i],
                       refusals[i].load());
  }
  return out;
}

Response LocalServer::handleHTTP(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));

  if (path == "/health") {
    return textResponse(req, http::status::ok,
                        relay ? "{\"ok\":true,\"service\":\"tessaran-relay\"}\n"
                              : "{\"ok\":true,\"service\":\"tessaran-local-signaling\"}\n",
                        "application/json");
  }
  if (relay && path == "/healthz") {
    // A node cut off from its bus cannot pair its clients with those of other nodes: the
    // balancer sends them elsewhere.
    std::string state;
    const bool ok = store->Healthy(state);
    return textResponse(req, ok ? http::status::ok : http::status::service_unavailable,
                        (ok ? "ok\n" : "non disponibile\n") + (state.empty() ? "" : state + "\n"));
  }
  if (relay && path == "/metrics") {
    return textResponse(req, http::status::ok, metricsText(),
                        "text/plain; version=0.0.4; charset=utf-8");
  }
  if (path == "/api/info") {
    if (relay)
      return textResponse(req, http::status::ok, "{\"mode\":\"relay\"}\n", "application/json");
    std::string body = fmt::format(
        "{{\"encoder\":{},\"fps\":{},\"height\":{},\"mode\":\"local\",\"pinRequired\":{},"
        "\"width\":{}}}\n",
        protocol::QuoteJSON(encoder), fps, height, pinRequired ? "true" : "false", width);
    return textResponse(req, http::status::ok, std::move(body), "application/json");
  }

  StaticTarget st = ResolveStatic(webDir, target);
  if (st.Status == 301) {
    StringResponse res =
        textResponse(req, http::status::moved_permanently, "", "text/html; charset=utf-8");
    res.set(http::field::location, st.Location);
    res.prepare_payload();
    return res;
  }
  if (st.Status != 200) {
    const auto status = static_cast<http::status>(st.Status);
    return textResponse(req, status,
                        fmt::format("{} {}\n", st.Status, std::string(obsolete_reason(status))));
  }
  http::file_body::value_type file;
  beast::error_code ec;
  file.open(st.File.c_str(), beast::file_mode::scan, ec);
  if (ec) return textResponse(req, http::status::not_found, "404 page not found\n");
  FileResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, ContentTypeFor(st.File));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(file);
  res.prepare_payload();
  return res;
}

asio::ip::address LocalServer::clientAddress(const Request& req, const asio::ip::address& peer) {
  if (!isProxy(peer)) return plain(peer);
  // The proxy appends the address it saw: walking from the right, the first address that is
  // not one of our proxies is the client.
  const auto field = req.find("X-Forwarded-For");
  if (field == req.end()) return plain(peer);
  std::string_view list(field->value().data(), field->value().size());
  while (!list.empty()) {
    const auto comma = list.rfind(',');
    std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    beast::error_code ec;
    const auto a = asio::ip::make_address(std::string(item), ec);
    if (ec) return plain(peer);  // a malformed list names nobody
    if (!isProxy(a)) return plain(a);
  }
  return plain(peer);
}

std::variant<Response, Admission> LocalServer::admitWS(const Request& req, const ConnSlot& slot) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto code = protocol::NormalizeCode(QueryValue(target, "code"));
  const std::string role = QueryValue(target, "role");
  if (!code.ok || (role != protocol::kRoleHost && role != protocol::kRoleViewer)) {
    count(Refusal::BadRequest);
    return textResponse(req, http::status::bad_request, "Parametri code o role non validi\n");
  }

  if (req.method() != http::verb::get) {
    count(Refusal::BadRequest);
    log::Printf("[local-sig] Errore upgrade WS: {}",
                "websocket: the client is not using the websocket protocol: request method is "
                "not GET");
    StringResponse res =
        textResponse(req, http::status::method_not_allowed, "Method Not Allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (!beast::websocket::is_upgrade(req)) {
    count(Refusal::BadRequest);
    log::Printf("[local-sig] Errore upgrade WS: {}",
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header");
    return textResponse(req, http::status::bad_request, "Bad Request\n");
  }
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    std::string_view oh;
    const std::string_view value(origin->value().data(), origin->value().size());
    const std::string_view host(req[http::field::host].data(), req[http::field::host].size());
    if (!originHost(value, oh) || !text::EqualFoldAscii(oh, host)) {
      count(Refusal::Origin);
      log::Printf("[local-sig] Errore upgrade WS: {}",
                  "websocket: request origin not allowed: the Origin header names another host "
                  "than the Host header");
      return textResponse(req, http::status::forbidden, "Origine della pagina non ammessa\n");
    }
  }

  Admission adm;
  adm.code = code.code;
  adm.role = role;
  adm.addr = clientAddress(req, slot.addr);
  const std::string from = adm.addr.to_string();
  const auto keyField = req.find(std::string(protocol::kHostKeyHeader));
  const bool hasKey = keyField != req.end() && !keyField->value().empty();
  const std::string_view key =
      hasKey ? std::string_view(keyField->value().data(), keyField->value().size())
             : std::string_view();

  const auto refuseSlot = [&](Refusal why, std::string line, std::string body) {
    count(why);
    refusedHostSlot.Print(std::move(line));
    return textResponse(req, http::status::forbidden, std::move(body));
  };

  // Which host may hold the code: on the host's own server its own agent; elsewhere the key
  // that bound the code first.
  bool bind = false, boundToOther = false, bindingsAway = false;
  if (role == protocol::kRoleHost) {
    if (code.code == hostCode && !hostKey.empty()) {
      if (!hasKey || !text::EqualConstantTime(key, hostKey)) {
        return refuseSlot(Refusal::HostSlot,
                          fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: "
                                      "riservato a questo host",
                                      protocol::FormatCode(code.code), from),
                          "Codice host riservato all'host di questo computer\n");
      }
      adm.owner = true;
    } else {
      switch (bindings->Check(code.code, key)) {
        case CodeBindings::Verdict::Owner:
          adm.owner = true;
          break;
        case CodeBindings::Verdict::Other:
          boundToOther = true;  // refused after the join limits, like any other answer
          break;
        case CodeBindings::Verdict::Unbound:
          bind = hasKey;
          break;
        case CodeBindings::Verdict::Unavailable:
          bindingsAway = hasKey;  // who owns the code cannot be told now
          break;
      }
    }
  }

  const auto presence = store->Look(code.code);
  if (presence.unreachable || bindingsAway) {
    count(Refusal::Rooms);
    refusedJoins.Print(
        fmt::format("[local-sig] Collegamento di {} rifiutato: il bus dei relay non "
                    "è raggiungibile",
                    from));
    StringResponse res =
        textResponse(req, http::status::service_unavailable,
                     "Relay momentaneamente isolato dagli altri: riprovare tra poco\n");
    res.set(http::field::retry_after, "2");
    return res;
  }
  if (!presence.available) {
    count(Refusal::Rooms);
    log::Printf("[local-sig] Errore upgrade WS: {}", "troppe stanze attive");
    return textResponse(req, http::status::service_unavailable, "Service Unavailable\n");
  }
  if (!allowJoin(adm.addr, presence.host)) {
    count(Refusal::JoinRate);
    refusedJoins.Print(fmt::format(
        "[local-sig] Troppi collegamenti richiesti da {}: collegamento rifiutato", from));
    StringResponse res = textResponse(req, http::status::too_many_requests,
                                      "Troppi tentativi: riprovare tra poco\n");
    const auto wait = std::max(limits.EmptyJoinInterval, limits.HostJoinInterval);
    res.set(http::field::retry_after,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1));
    return res;
  }
  if (boundToOther) {
    return refuseSlot(Refusal::CodeBound,
                      fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: il "
                                  "codice appartiene a un altro host",
                                  protocol::FormatCode(code.code), from),
                      "Codice host registrato da un altro host\n");
  }
  // A host without proof keeps its slot against newcomers from other addresses while its
  // connection lives (the store checks again when the newcomer takes the slot).
  if (role == protocol::kRoleHost && !adm.owner && !bind && presence.host &&
      presence.hostAddr != from) {
    return refuseSlot(Refusal::HostSlot,
                      fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: l'host "
                                  "è collegato da un altro indirizzo",
                                  protocol::FormatCode(code.code), from),
                      "Codice host in uso da un host collegato da un altro indirizzo\n");
  }
  if (bind) {
    // The first key to register the code owns it from now on.
    if (bindings->Bind(code.code, key)) {
      adm.owner = true;
      log::Printf("[local-sig] Codice {} registrato per l'host che si è collegato da {}",
                  protocol::FormatCode(code.code), from);
    } else if (bindings->Check(code.code, key) == CodeBindings::Verdict::Owner) {
      adm.owner = true;  // bound by the same key a moment ago
    } else if (presence.host && presence.hostAddr != from) {
      return refuseSlot(Refusal::HostSlot,
                        fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: "
                                    "l'host è collegato da un altro indirizzo",
                                    protocol::FormatCode(code.code), from),
                        "Codice host in uso da un host collegato da un altro indirizzo\n");
    }
  }
  return adm;
}

}  // namespace tessaran::signaling
