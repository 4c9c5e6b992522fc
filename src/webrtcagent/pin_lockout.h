// The lockout of wrong PINs: the FreeFailures-th wrong PIN in a row locks "auth" for the base
// time, and each further one doubles the lock up to a maximum. The count is kept per viewer address
// (an IPv6 address by its /64 network, which one household gets whole), so that a stranger's
// guesses do not lock out the owner on another address. Not thread-safe: the agent calls it
// from its signalling reading thread only. The clock is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "core.h"

namespace tessaran::webrtcagent {

class PINLockout {
 public:
  struct Settings {
    int FreeFailures = 3;
    std::chrono::milliseconds Base{5000};
    std::chrono::milliseconds Max{300000};
    // A count is forgotten after this long without a wrong PIN.
    std::chrono::milliseconds ForgetAfter{3600000};
    // Addresses remembered at once; the one idle longest makes room for a new one.
    std::size_t MaxAddresses = 4096;
  };

  explicit PINLockout(Settings s) : s_(s) {}

  // How long "auth" stays refused for this address; zero when it is not locked.
  Clock::duration LockedFor(const std::string& addr, Clock::time_point now);
  // Counts a wrong PIN from addr; returns the lock it starts (zero while mistakes are free).
  Clock::duration Failure(const std::string& addr, Clock::time_point now);
  // A correct PIN from addr: its count starts again.
  void Success(const std::string& addr);
  // The wrong PINs counted for addr and not yet forgotten.
  int Failures(const std::string& addr, Clock::time_point now);

  // The bucket an address counts in: an IPv6 address by its /64 network, anything else as it
  // is; an empty address is one shared bucket.
  static std::string Bucket(const std::string& addr);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point lockedUntil{};
  };
  Entry* find(const std::string& addr, Clock::time_point now);

  Settings s_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tessaran::webrtcagent
