// The server's bounds on connections and joins: how many connections an address may hold, how
// often it may join a room, and the log lines of refusals, at most one per interval.
#include <algorithm>

#include "core.h"
#include "local_server.h"

namespace tessaran::signaling {

namespace asio = boost::asio;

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

// IPv4 addresses as such (also when mapped into IPv6).
asio::ip::address PlainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4();
  return a;
}

namespace {

// What an address is counted under: an IPv6 address by its /64, which one machine can fill
// with addresses of its own at will.
asio::ip::address countKey(const asio::ip::address& a) {
  const auto p = PlainAddress(a);
  if (p.is_v4()) return p;
  auto bytes = p.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace

bool LocalServer::exempt(const asio::ip::address& addr) const {
  return limits.ExemptLoopback && PlainAddress(addr).is_loopback();
}

bool LocalServer::isProxy(const asio::ip::address& addr) const {
  const auto p = PlainAddress(addr);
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

}  // namespace tessaran::signaling
