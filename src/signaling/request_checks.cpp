// The checks of a request before anything is served: the Host header, and for "/ws" the
// upgrade itself, the origin, the client's address behind a trusted proxy, the room and the
// role, and the host key that binds a code.
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core.h"
#include "local_server.h"
#include "text.h"

namespace tessaran::signaling {

namespace asio = boost::asio;

namespace {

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
  return TextResponse(req, http::status::forbidden,
                      "Nome host non servito da questo server (-public-name)\n");
}

asio::ip::address LocalServer::clientAddress(const Request& req, const asio::ip::address& peer) {
  if (!isProxy(peer)) return PlainAddress(peer);
  // The proxy appends the address it saw: walking from the right, the first address that is
  // not one of our proxies is the client.
  const auto field = req.find("X-Forwarded-For");
  if (field == req.end()) return PlainAddress(peer);
  std::string_view list(field->value().data(), field->value().size());
  while (!list.empty()) {
    const auto comma = list.rfind(',');
    std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    beast::error_code ec;
    const auto a = asio::ip::make_address(std::string(item), ec);
    if (ec) return PlainAddress(peer);  // a malformed list names nobody
    if (!isProxy(a)) return PlainAddress(a);
  }
  return PlainAddress(peer);
}

std::variant<Response, Admission> LocalServer::admitWS(const Request& req, const ConnSlot& slot) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto code = protocol::NormalizeCode(QueryValue(target, "code"));
  const std::string role = QueryValue(target, "role");
  if (!code.ok || (role != protocol::kRoleHost && role != protocol::kRoleViewer)) {
    count(Refusal::BadRequest);
    return TextResponse(req, http::status::bad_request, "Parametri code o role non validi\n");
  }

  if (req.method() != http::verb::get) {
    count(Refusal::BadRequest);
    log::Printf("[local-sig] Errore upgrade WS: {}",
                "websocket: the client is not using the websocket protocol: request method is "
                "not GET");
    StringResponse res =
        TextResponse(req, http::status::method_not_allowed, "Method Not Allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (!beast::websocket::is_upgrade(req)) {
    count(Refusal::BadRequest);
    log::Printf("[local-sig] Errore upgrade WS: {}",
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header");
    return TextResponse(req, http::status::bad_request, "Bad Request\n");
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
      return TextResponse(req, http::status::forbidden, "Origine della pagina non ammessa\n");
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
    return TextResponse(req, http::status::forbidden, std::move(body));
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
        TextResponse(req, http::status::service_unavailable,
                     "Relay momentaneamente isolato dagli altri: riprovare tra poco\n");
    res.set(http::field::retry_after, "2");
    return res;
  }
  if (!presence.available) {
    count(Refusal::Rooms);
    log::Printf("[local-sig] Errore upgrade WS: {}", "troppe stanze attive");
    return TextResponse(req, http::status::service_unavailable, "Service Unavailable\n");
  }
  if (!allowJoin(adm.addr, presence.host)) {
    count(Refusal::JoinRate);
    refusedJoins.Print(fmt::format(
        "[local-sig] Troppi collegamenti richiesti da {}: collegamento rifiutato", from));
    StringResponse res = TextResponse(req, http::status::too_many_requests,
                                      "Troppi tentativi: riprovare tra poco\n");
    const auto wait = std::max(limits.EmptyJoinInterval, limits.HostJoinInterval);
    res.set(http::field::retry_after,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1));
    return res;
  }
  const auto refuseBound = [&] {
    return refuseSlot(Refusal::CodeBound,
                      fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: il "
                                  "codice appartiene a un altro host",
                                  protocol::FormatCode(code.code), from),
                      "Codice host registrato da un altro host\n");
  };
  if (boundToOther) return refuseBound();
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
    } else if (const auto verdict = bindings->Check(code.code, key);
               verdict == CodeBindings::Verdict::Owner) {
      adm.owner = true;  // bound by the same key a moment ago
    } else if (verdict == CodeBindings::Verdict::Other) {
      return refuseBound();  // another key came first, through this node or another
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
