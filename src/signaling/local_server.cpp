// The server's requests: the routes of plain HTTP (health, metrics, the page's information,
// the viewer's static files) and the construction of a host's or a relay's server.
#include "local_server.h"

#include <ctime>

#include "core.h"
#include "room_store_bus.h"

namespace tessaran::signaling {

namespace asio = boost::asio;

StringResponse TextResponse(const Request& req, http::status status, std::string body,
                            std::string_view contentType) {
  StringResponse res{status, req.version()};
  res.set(http::field::content_type, std::string(contentType));
  if (contentType.starts_with("text/plain")) res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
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
    store = NewBusRoomStore(relay.Bus, relay.BusReplicas, limits.MaxRooms, relay.BusMaxUnackedBytes,
                            err);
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
  if (!bindings) {
    bindings = NewFileCodeBindings(relay ? relay->BindingsFile : std::string());
  } else if (relay && !relay->BindingsFile.empty()) {
    // A relay that ran alone before brings its bindings to the shared store.
    bindings = NewMigratingCodeBindings(std::move(bindings), relay->BindingsFile);
  }
  if (relay) {
    for (const auto& p : relay->TrustedProxies) {
      beast::error_code ec;
      auto a = asio::ip::make_address(p, ec);
      if (!ec) proxies.push_back(PlainAddress(a));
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
  out +=
      "# HELP tessaran_relay_bus_unacked_bytes Bytes sent to other relay nodes and not yet "
      "acknowledged.\n# TYPE tessaran_relay_bus_unacked_bytes gauge\n";
  out += fmt::format("tessaran_relay_bus_unacked_bytes {}\n", c.unackedBytes.load());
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
    return TextResponse(req, http::status::ok,
                        relay ? "{\"ok\":true,\"service\":\"tessaran-relay\"}\n"
                              : "{\"ok\":true,\"service\":\"tessaran-local-signaling\"}\n",
                        "application/json");
  }
  if (relay && path == "/healthz") {
    // A node cut off from its bus cannot pair its clients with those of other nodes: the
    // balancer sends them elsewhere.
    std::string state;
    const bool ok = store->Healthy(state);
    return TextResponse(req, ok ? http::status::ok : http::status::service_unavailable,
                        (ok ? "ok\n" : "non disponibile\n") + (state.empty() ? "" : state + "\n"));
  }
  if (relay && path == "/metrics") {
    return TextResponse(req, http::status::ok, metricsText(),
                        "text/plain; version=0.0.4; charset=utf-8");
  }
  if (path == "/api/info") {
    if (relay)
      return TextResponse(req, http::status::ok, "{\"mode\":\"relay\"}\n", "application/json");
    std::string body = fmt::format(
        "{{\"encoder\":{},\"fps\":{},\"height\":{},\"mode\":\"local\",\"pinRequired\":{},"
        "\"width\":{}}}\n",
        protocol::QuoteJSON(encoder), fps, height, pinRequired ? "true" : "false", width);
    return TextResponse(req, http::status::ok, std::move(body), "application/json");
  }

  StaticTarget st = ResolveStatic(webDir, target);
  if (st.Status == 301) {
    StringResponse res =
        TextResponse(req, http::status::moved_permanently, "", "text/html; charset=utf-8");
    res.set(http::field::location, st.Location);
    res.prepare_payload();
    return res;
  }
  if (st.Status != 200) {
    const auto status = static_cast<http::status>(st.Status);
    return TextResponse(req, status,
                        fmt::format("{} {}\n", st.Status, std::string(obsolete_reason(status))));
  }
  http::file_body::value_type file;
  beast::error_code ec;
  file.open(st.File.c_str(), beast::file_mode::scan, ec);
  if (ec) return TextResponse(req, http::status::not_found, "404 page not found\n");
  FileResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, ContentTypeFor(st.File));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(file);
  res.prepare_payload();
  return res;
}

}  // namespace tessaran::signaling
