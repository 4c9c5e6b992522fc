#include "local_server.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cctype>

#include "core.h"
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

ConnSlot::ConnSlot(std::shared_ptr<ConnCounter> c, asio::ip::address a, bool counted_)
    : counter(std::move(c)), addr(std::move(a)), counted(counted_) {}

ConnSlot::~ConnSlot() {
  if (!counted) return;
  std::lock_guard lock(counter->mu);
  --counter->total;
  if (auto it = counter->perAddress.find(addr); it != counter->perAddress.end()) {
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

bool LocalServer::exempt(const asio::ip::address& addr) const {
  if (!limits.ExemptLoopback) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return addr.to_v6().to_v4().is_loopback();
  }
  return addr.is_loopback();
}

std::shared_ptr<ConnSlot> LocalServer::admitConnection(const asio::ip::address& addr) {
  if (exempt(addr)) return std::make_shared<ConnSlot>(conns, addr, false);
  {
    std::lock_guard lock(conns->mu);
    std::size_t& mine = conns->perAddress[addr];
    if (conns->total < limits.MaxConnections && mine < limits.MaxConnectionsPerAddress) {
      ++mine;
      ++conns->total;
      return std::make_shared<ConnSlot>(conns, addr, true);
    }
    if (mine == 0) conns->perAddress.erase(addr);
  }
  refusedConnections.Print(fmt::format(
      "[local-sig] Connessione da {} rifiutata: troppe connessioni aperte", addr.to_string()));
  return nullptr;
}

bool LocalServer::allowJoin(const asio::ip::address& addr, bool costs) {
  if (exempt(addr)) return true;
  const auto now = std::chrono::steady_clock::now();
  const double burst = limits.EmptyJoinBurst;
  const auto refill = [&](const joinBucket& b) {
    const double earned = std::chrono::duration<double>(now - b.at) /
                          std::chrono::duration<double>(limits.EmptyJoinInterval);
    return std::min(burst, b.tokens + earned);
  };
  std::lock_guard lock(mu);
  auto it = joins.find(addr);
  if (it == joins.end()) {
    if (joins.size() >= 4096) {
      // A full allowance is the same as none on record.
      std::erase_if(joins, [&](const auto& kv) { return refill(kv.second) >= burst; });
    }
    it = joins.emplace(addr, joinBucket{burst, now}).first;
  }
  joinBucket& b = it->second;
  b.tokens = refill(b);
  b.at = now;
  if (b.tokens < 1) return false;
  if (costs) b.tokens -= 1;
  return true;
}

bool LocalServer::isOwnName(std::string_view name) {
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
  for (const auto& n : limits.HostNames) {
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
  refusedHosts.Print(
      fmt::format("[local-sig] Richiesta rifiutata: l'intestazione Host \"{}\" non nomina "
                  "questo computer",
                  value));
  return textResponse(req, http::status::forbidden, "Forbidden\n");
}

std::shared_ptr<LocalServer> NewLocalServer(std::string webDir, std::string hostCode,
                                            bool pinRequired, std::string encoder, int width,
                                            int height, int fps, Limits limits,
                                            std::string hostKey) {
  return std::make_shared<LocalServer>(std::move(webDir), std::move(hostCode), pinRequired,
                                       std::move(encoder), width, height, fps, limits,
                                       std::move(hostKey));
}

LocalServer::LocalServer(std::string webDir_, std::string hostCode_, bool pinRequired_,
                         std::string encoder_, int width_, int height_, int fps_, Limits limits_,
                         std::string hostKey_)
    : limits(limits_),
      hostKey(std::move(hostKey_)),
      webDir(std::move(webDir_)),
      hostCode(std::move(hostCode_)),
      pinRequired(pinRequired_),
      encoder(std::move(encoder_)),
      width(width_),
      height(height_),
      fps(fps_) {}

std::shared_ptr<room> LocalServer::getRoom(const std::string& code) {
  std::lock_guard lock(mu);
  if (auto it = rooms.find(code); it != rooms.end()) return it->second;
  if (rooms.size() >= limits.MaxRooms) {
    // A room that only this map refers to has no client and nobody about to join it: forgetting
    // it is invisible, as a new one will be made on demand.
    std::erase_if(rooms, [](const auto& kv) { return kv.second.use_count() == 1; });
    if (rooms.size() >= limits.MaxRooms) return nullptr;
  }
  auto r = std::make_shared<room>();
  rooms.emplace(code, r);
  return r;
}

void LocalServer::dropClients() {
  std::map<std::string, std::shared_ptr<room>> all;
  {
    std::lock_guard lock(mu);
    all = rooms;
  }
  for (auto& [code, r] : all) {
    std::shared_ptr<wsClient> h, v;
    {
      std::lock_guard lock(r->mu);
      h = std::move(r->host);
      v = std::move(r->viewer);
    }
  }
}

Response LocalServer::handleHTTP(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));

  if (path == "/health") {
    return textResponse(req, http::status::ok,
                        "{\"ok\":true,\"service\":\"tessaran-local-signaling\"}\n",
                        "application/json");
  }
  if (path == "/api/info") {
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

std::optional<Response> LocalServer::handleWS(beast::tcp_stream& stream, Request& req,
                                              std::shared_ptr<ConnSlot>& slot) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto code = protocol::NormalizeCode(QueryValue(target, "code"));
  const std::string role = QueryValue(target, "role");
  if (!code.ok || (role != protocol::kRoleHost && role != protocol::kRoleViewer)) {
    return textResponse(req, http::status::bad_request, "Parametri code o role non validi\n");
  }

  if (req.method() != http::verb::get) {
    log::Printf("[local-sig] Errore upgrade WS: {}",
                "websocket: the client is not using the websocket protocol: request method is "
                "not GET");
    StringResponse res =
        textResponse(req, http::status::method_not_allowed, "Method Not Allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (!websocket::is_upgrade(req)) {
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
      log::Printf("[local-sig] Errore upgrade WS: {}",
                  "websocket: request origin not allowed: the Origin header names another host "
                  "than the Host header");
      return textResponse(req, http::status::forbidden, "Forbidden\n");
    }
  }

  // The host slot of the server's own code belongs to the host's own agent.
  bool trusted = false;
  if (role == protocol::kRoleHost && code.code == hostCode && !hostKey.empty()) {
    const auto key = req.find(std::string(protocol::kHostKeyHeader));
    trusted = key != req.end() &&
              text::EqualConstantTime(std::string_view(key->value().data(), key->value().size()),
                                      hostKey);
    if (!trusted) {
      refusedHostSlot.Print(fmt::format(
          "[local-sig] Ruolo host per il codice {} rifiutato a {}: riservato a questo host",
          protocol::FormatCode(code.code), slot->addr.to_string()));
      return textResponse(req, http::status::forbidden, "Forbidden\n");
    }
  }

  auto rm = getRoom(code.code);
  if (!rm) {
    log::Printf("[local-sig] Errore upgrade WS: {}", "troppe stanze attive");
    return textResponse(req, http::status::service_unavailable, "Service Unavailable\n");
  }
  std::shared_ptr<wsClient> currentHost;
  {
    std::lock_guard lock(rm->mu);
    currentHost = rm->host;
  }
  if (!allowJoin(slot->addr, !currentHost)) {
    refusedJoins.Print(
        fmt::format("[local-sig] Troppi codici senza host richiesti da {}: collegamento rifiutato",
                    slot->addr.to_string()));
    StringResponse res = textResponse(req, http::status::too_many_requests,
                                      "Troppi tentativi: riprovare tra poco\n");
    res.set(http::field::retry_after,
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(limits.EmptyJoinInterval).count() +
                1));
    return res;
  }
  // Another host of the code keeps its slot against newcomers from other addresses while its
  // connection lives (the check is made again when the newcomer takes the slot).
  if (role == protocol::kRoleHost && currentHost && !trusted &&
      currentHost->slot->addr != slot->addr) {
    refusedHostSlot.Print(
        fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: l'host è collegato "
                    "da un altro indirizzo",
                    protocol::FormatCode(code.code), slot->addr.to_string()));
    return textResponse(req, http::status::forbidden, "Forbidden\n");
  }
  auto client = std::make_shared<wsClient>(std::move(stream), role, std::move(rm),
                                           shared_from_this(), std::move(slot), trusted);
  asio::post(client->conn.get_executor(),
             [client, r = std::move(req)]() mutable { client->accept(std::move(r)); });
  return std::nullopt;
}

// wsClient ------------------------------------------------------------------------------------

wsClient::wsClient(beast::tcp_stream&& stream, std::string role_, std::shared_ptr<room> rm_,
                   std::shared_ptr<LocalServer> srv_, std::shared_ptr<ConnSlot> slot_,
                   bool trusted_)
    : conn(std::move(stream)),
      role(std::move(role_)),
      rm(std::move(rm_)),
      srv(std::move(srv_)),
      slot(std::move(slot_)),
      trusted(trusted_),
      idleTimer(conn.get_executor()) {}

bool wsClient::mayReplaceHost(const wsClient& current) const {
  return trusted || current.slot->addr == slot->addr;
}

void wsClient::accept(Request req) {
  beast::get_lowest_layer(conn).expires_never();
  // Handshake time limit; WebSocket pings when the client has been silent for half of
  // PingTimeout, and the end of a connection that answers nothing for all of it.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = srv->limits.HandshakeTimeout;
  t.idle_timeout = srv->limits.PingTimeout;
  t.keep_alive_pings = true;
  conn.set_option(t);
  conn.read_message_max(srv->limits.MaxMessageBytes);
  auto self = shared_from_this();
  conn.async_accept(req, [self](beast::error_code ec) {
    if (ec) {
      log::Printf("[local-sig] Errore upgrade WS: {}", ec.message());
      self->closeNow();
      return;
    }
    std::shared_ptr<wsClient> old, counterpart;
    bool refused = false;
    {
      std::lock_guard lock(self->rm->mu);
      auto& slot = self->role == protocol::kRoleHost ? self->rm->host : self->rm->viewer;
      auto& other = self->role == protocol::kRoleHost ? self->rm->viewer : self->rm->host;
      if (self->role == protocol::kRoleHost && slot && !self->mayReplaceHost(*slot)) {
        refused = true;
      } else {
        old = std::move(slot);
        slot = self;
        counterpart = other;
      }
    }
    if (refused) {
      self->srv->refusedHostSlot.Print(fmt::format(
          "[local-sig] Ruolo host rifiutato a {}: l'host è collegato da un altro indirizzo",
          self->slot->addr.to_string()));
      self->closeNow();
      return;
    }
    if (old) old->closeAsync();
    self->lastMessage = std::chrono::steady_clock::now();
    self->armIdle();
    if (counterpart) {
      protocol::SignalMessage ready;
      ready.Type = "peer_ready";
      ready.Peer = counterpart->role;
      self->sendJSON(ready);
      protocol::SignalMessage joined;
      joined.Type = "peer_joined";
      joined.Peer = self->role;
      counterpart->sendJSON(joined);
    } else if (self->role == protocol::kRoleViewer) {
      protocol::SignalMessage offline;
      offline.Type = "host_offline";
      self->sendJSON(offline);
    }
    self->readNext();
  });
}

void wsClient::readNext() {
  auto self = shared_from_this();
  conn.async_read(buf, [self](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void wsClient::onRead(beast::error_code ec) {
  if (ec) {
    leave();
    return;
  }
  const std::string text = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  // A large message must not leave its buffer behind for the life of the connection.
  if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
  lastMessage = std::chrono::steady_clock::now();
  protocol::SignalMessage msg;
  if (!protocol::Decode(text, msg)) {
    if (msg.Type == "ping") {
      protocol::SignalMessage pong;
      pong.Type = "pong";
      sendJSON(pong);
    } else {
      std::shared_ptr<wsClient> counterpart;
      {
        std::lock_guard lock(rm->mu);
        counterpart = role == protocol::kRoleHost ? rm->viewer : rm->host;
      }
      if (counterpart) counterpart->sendJSON(msg);
    }
  }
  readNext();
}

void wsClient::leave() {
  closeNow();
  std::shared_ptr<wsClient> noted;
  {
    std::lock_guard lock(rm->mu);
    auto& slot = role == protocol::kRoleHost ? rm->host : rm->viewer;
    if (slot.get() == this) {
      slot.reset();
      noted = role == protocol::kRoleHost ? rm->viewer : rm->host;
    }
  }
  if (noted) {
    protocol::SignalMessage left;
    left.Type = "peer_left";
    left.Peer = role;
    noted->sendJSON(left);
  }
}

void wsClient::sendJSON(const protocol::SignalMessage& msg) { sendText(protocol::EncodeLine(msg)); }

void wsClient::sendText(std::string text) {
  auto p = std::make_shared<const std::string>(std::move(text));
  asio::post(conn.get_executor(), [self = shared_from_this(), p] { self->enqueue(p); });
}

void wsClient::closeAsync() {
  asio::post(conn.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void wsClient::enqueue(std::shared_ptr<const std::string> text) {
  if (closed) return;
  if (pendingBytes + text->size() > srv->limits.MaxPendingBytes) {
    // A client that does not read its messages is cut off rather than buffered without end.
    closeNow();
    return;
  }
  pendingBytes += text->size();
  queue.push_back(std::move(text));
  if (!writing) writeNext();
}

void wsClient::writeNext() {
  writing = true;
  conn.text(true);
  auto self = shared_from_this();
  conn.async_write(asio::buffer(*queue.front()), [self](beast::error_code ec, std::size_t) {
    self->pendingBytes -= self->queue.front()->size();
    self->queue.pop_front();
    if (ec) {
      self->writing = false;
      self->queue.clear();
      self->pendingBytes = 0;
      self->closeNow();
      return;
    }
    if (self->queue.empty() || self->closed) {
      self->writing = false;
      if (self->closed) {
        self->queue.clear();
        self->pendingBytes = 0;
      }
      return;
    }
    self->writeNext();
  });
}

void wsClient::armIdle() {
  idleTimer.expires_at(lastMessage + srv->limits.IdleTimeout);
  idleTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed) return;
    if (std::chrono::steady_clock::now() - self->lastMessage >= self->srv->limits.IdleTimeout) {
      self->srv->idleClosed.Print(fmt::format(
          "[local-sig] Connessione {} da {} chiusa: nessun messaggio da {} s", self->role,
          self->slot->addr.to_string(),
          std::chrono::duration_cast<std::chrono::seconds>(self->srv->limits.IdleTimeout).count()));
      self->closeNow();
      return;
    }
    self->armIdle();
  });
}

void wsClient::closeNow() {
  if (closed) return;
  closed = true;
  idleTimer.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(conn).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(conn).close();
}

}  // namespace tessaran::signaling
