#include "local_server.h"

#include <boost/asio/post.hpp>
#include <cctype>

#include "core.h"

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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

std::shared_ptr<LocalServer> NewLocalServer(std::string webDir, std::string hostCode,
                                            bool pinRequired, std::string encoder, int width,
                                            int height, int fps, Limits limits) {
  return std::make_shared<LocalServer>(std::move(webDir), std::move(hostCode), pinRequired,
                                       std::move(encoder), width, height, fps, limits);
}

LocalServer::LocalServer(std::string webDir_, std::string hostCode_, bool pinRequired_,
                         std::string encoder_, int width_, int height_, int fps_, Limits limits_)
    : limits(limits_),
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
  if (!st.Dir.empty()) {
    StringResponse res =
        textResponse(req, http::status::ok, DirectoryListing(st.Dir), "text/html; charset=utf-8");
    return res;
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

std::optional<Response> LocalServer::handleWS(beast::tcp_stream& stream, Request& req) {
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
    if (!originHost(value, oh) || !equalFold(oh, host)) {
      log::Printf("[local-sig] Errore upgrade WS: {}",
                  "websocket: request origin not allowed by Upgrader.CheckOrigin");
      return textResponse(req, http::status::forbidden, "Forbidden\n");
    }
  }

  auto rm = getRoom(code.code);
  if (!rm) {
    log::Printf("[local-sig] Errore upgrade WS: {}", "troppe stanze attive");
    return textResponse(req, http::status::service_unavailable, "Service Unavailable\n");
  }
  auto client =
      std::make_shared<wsClient>(std::move(stream), role, std::move(rm), shared_from_this());
  asio::post(client->conn.get_executor(),
             [client, r = std::move(req)]() mutable { client->accept(std::move(r)); });
  return std::nullopt;
}

// wsClient ------------------------------------------------------------------------------------

wsClient::wsClient(beast::tcp_stream&& stream, std::string role_, std::shared_ptr<room> rm_,
                   std::shared_ptr<LocalServer> srv_)
    : conn(std::move(stream)), role(std::move(role_)), rm(std::move(rm_)), srv(std::move(srv_)) {}

void wsClient::accept(Request req) {
  beast::get_lowest_layer(conn).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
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
    {
      std::lock_guard lock(self->rm->mu);
      auto& slot = self->role == protocol::kRoleHost ? self->rm->host : self->rm->viewer;
      auto& other = self->role == protocol::kRoleHost ? self->rm->viewer : self->rm->host;
      old = std::move(slot);
      slot = self;
      counterpart = other;
    }
    if (old) old->closeAsync();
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

void wsClient::closeNow() {
  if (closed) return;
  closed = true;
  beast::error_code ec;
  beast::get_lowest_layer(conn).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(conn).close();
}

}  // namespace tessaran::signaling
