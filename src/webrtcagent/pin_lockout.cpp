#include "pin_lockout.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace tessaran::webrtcagent {

std::string PINLockout::Bucket(const std::string& addr) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(addr, ec);
  if (ec) return addr;
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

PINLockout::Entry* PINLockout::find(const std::string& addr, Clock::time_point now) {
  auto it = entries_.find(Bucket(addr));
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (now >= e.lockedUntil && now - e.last >= s_.ForgetAfter) {
    entries_.erase(it);
    return nullptr;
  }
  return &e;
}

Clock::duration PINLockout::LockedFor(const std::string& addr, Clock::time_point now) {
  Entry* e = find(addr, now);
  if (!e || now >= e->lockedUntil) return Clock::duration::zero();
  return e->lockedUntil - now;
}

int PINLockout::Failures(const std::string& addr, Clock::time_point now) {
  Entry* e = find(addr, now);
  return e ? e->failures : 0;
}

Clock::duration PINLockout::Failure(const std::string& addr, Clock::time_point now) {
  Entry* e = find(addr, now);
  if (!e) {
    if (entries_.size() >= s_.MaxAddresses) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return std::max(a.second.last, a.second.lockedUntil) <
               std::max(b.second.last, b.second.lockedUntil);
      });
      entries_.erase(oldest);
    }
    e = &entries_[Bucket(addr)];
  }
  ++e->failures;
  e->last = now;
  const int over = e->failures - s_.FreeFailures;
  if (over < 0) return Clock::duration::zero();
  // Doubling from the base, without overflow, up to the maximum.
  auto lock = std::chrono::duration_cast<Clock::duration>(s_.Base);
  const auto max = std::chrono::duration_cast<Clock::duration>(s_.Max);
  for (int i = 0; i < over && lock < max; ++i) lock *= 2;
  lock = std::min(lock, max);
  e->lockedUntil = now + lock;
  return lock;
}

void PINLockout::Success(const std::string& addr) { entries_.erase(Bucket(addr)); }

}  // namespace tessaran::webrtcagent
