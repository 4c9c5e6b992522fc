// The state that the relay's nodes share and that must outlive any one of them (private to
// signaling): two key-value buckets of the bus's JetStream, keyed by host code.
//   "tessaran-codes": the digest of the host key that owns a code (on disk, kept for good).
//   "tessaran-hosts": "<node> <address>" of the node whose client is the code's host, with a
//   short time to live that the node renews while the host stays connected.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "code_bindings.h"

namespace tessaran::signaling {

// A host's presence outlives its node by at most this (plus one renewal period).
inline constexpr std::chrono::seconds kPresenceTTL{6};
inline constexpr std::chrono::seconds kPresenceRenewal{2};

class BusKV {
 public:
  // replicas: copies of each bucket in the bus's cluster.
  BusKV(natsConnection* nc, int replicas) : nc_(nc), replicas_(replicas) {}
  ~BusKV();
  BusKV(const BusKV&) = delete;
  BusKV& operator=(const BusKV&) = delete;

  // Opens (or creates) the buckets; false while the bus or its JetStream cannot be reached.
  // Cheap once it has succeeded.
  bool Ready();

  enum class Lookup { Found, Missing, Failed };
  Lookup GetBinding(const std::string& code, std::string& digest);
  // NATS_OK, NATS_ERR when the code is bound already, another status when the bus failed.
  natsStatus CreateBinding(const std::string& code, const std::string& digest);
  long long BindingCount();

  Lookup GetPresence(const std::string& code, std::string& value, std::uint64_t& rev);
  // Writes value over whatever is there; rev: the new revision.
  natsStatus PutPresence(const std::string& code, const std::string& value, std::uint64_t& rev);
  // Writes value only when the key's revision is still last (0: only when the key is absent).
  natsStatus UpdatePresence(const std::string& code, const std::string& value, std::uint64_t last,
                            std::uint64_t& rev);
  void DeletePresence(const std::string& code);

 private:
  bool connected() const;
  Lookup get(kvStore* kv, const std::string& key, std::string& value, std::uint64_t& rev);

  natsConnection* const nc_;
  const int replicas_;
  std::mutex mu_;  // guards the handles while they are made
  jsCtx* js_ = nullptr;
  kvStore* codes_ = nullptr;
  kvStore* hosts_ = nullptr;
  bool warned_ = false;
};

// Bindings kept in the shared bucket: every node knows which key owns a code.
std::unique_ptr<CodeBindings> NewBusCodeBindings(BusKV& kv);

}  // namespace tessaran::signaling
