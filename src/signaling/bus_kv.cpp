#include "bus_kv.h"

#include <string_view>

#include "text.h"

namespace tessaran::signaling {

namespace {

constexpr char kCodesBucket[] = "tessaran-codes";
constexpr char kHostsBucket[] = "tessaran-hosts";
constexpr std::int64_t kWaitMs = 2000;

std::int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

BusKV::~BusKV() {
  if (codes_) kvStore_Destroy(codes_);
  if (hosts_) kvStore_Destroy(hosts_);
  if (js_) jsCtx_Destroy(js_);
}

bool BusKV::connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

bool BusKV::Ready() {
  std::lock_guard lock(mu_);
  if (codes_ && hosts_) return true;
  if (!connected()) return false;
  if (!js_) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = kWaitMs;
    if (natsConnection_JetStream(&js_, nc_, &o) != NATS_OK) return false;
  }
  // Creating a bucket that exists with the same settings opens it; one made with other
  // settings (say, another number of replicas) is opened as it is.
  const auto open = [&](kvStore*& kv, const char* bucket, bool onDisk, std::int64_t ttl,
                        std::int32_t maxValue) {
    if (kv) return true;
    kvConfig c;
    kvConfig_Init(&c);
    c.Bucket = bucket;
    c.History = 1;
    c.TTL = ttl;
    c.MaxValueSize = maxValue;
    c.StorageType = onDisk ? js_FileStorage : js_MemoryStorage;
    c.Replicas = replicas_;
    natsStatus s = js_CreateKeyValue(&kv, js_, &c);
    if (s != NATS_OK) s = js_KeyValue(&kv, js_, bucket);
    if (s == NATS_OK) return true;
    kv = nullptr;
    if (!warned_) {
      warned_ = true;
      const char* why = nats_GetLastError(nullptr);
      log::Printf(
          "[relay] Archivio chiave-valore {} del bus non disponibile ({}): il server NATS deve "
          "avere JetStream attivo (-js) con {} repliche possibili",
          bucket, why ? why : natsStatus_GetText(s), replicas_);
    }
    return false;
  };
  const bool ok = open(codes_, kCodesBucket, true, 0, 128) &&
                  open(hosts_, kHostsBucket, false, nanos(kPresenceTTL), 512);
  if (ok && warned_) {
    warned_ = false;
    log::Print("[relay] Archivio chiave-valore del bus disponibile");
  }
  return ok;
}

BusKV::Lookup BusKV::get(kvStore* kv, const std::string& key, std::string& value,
                         std::uint64_t& rev) {
  kvEntry* e = nullptr;
  const natsStatus s = kvStore_Get(&e, kv, key.c_str());
  if (s == NATS_NOT_FOUND) return Lookup::Missing;
  if (s != NATS_OK) return Lookup::Failed;
  const int len = kvEntry_ValueLen(e);
  const auto* data = static_cast<const char*>(kvEntry_Value(e));
  value.assign(data ? data : "", data ? static_cast<std::size_t>(len) : 0);
  rev = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  return Lookup::Found;
}

BusKV::Lookup BusKV::GetBinding(const std::string& code, std::string& digest) {
  if (!Ready()) return Lookup::Failed;
  // Who owns a code is asked of the bucket's leader. A bucket's plain read may be answered by
  // any replica, and one that has not yet seen a binding made a moment ago through another node
  // would let a host with another key pass for the first one.
  const std::string stream = std::string("KV_") + kCodesBucket;
  const std::string subject = std::string("$KV.") + kCodesBucket + "." + code;
  natsMsg* m = nullptr;
  jsErrCode errCode = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetLastMsg(&m, js_, stream.c_str(), subject.c_str(), nullptr, &errCode);
  if (s == NATS_NOT_FOUND || errCode == JSNoMessageFoundErr) {
    natsMsg_Destroy(m);
    return Lookup::Missing;
  }
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    return Lookup::Failed;
  }
  const char* op = nullptr;
  const bool removed = natsMsgHeader_Get(m, "KV-Operation", &op) == NATS_OK && op != nullptr &&
                       (std::string_view(op) == "DEL" || std::string_view(op) == "PURGE");
  if (!removed) {
    const char* data = natsMsg_GetData(m);
    digest.assign(data ? data : "", data ? static_cast<std::size_t>(natsMsg_GetDataLength(m)) : 0);
  }
  natsMsg_Destroy(m);
  return removed ? Lookup::Missing : Lookup::Found;
}

natsStatus BusKV::CreateBinding(const std::string& code, const std::string& digest) {
  if (!Ready()) return NATS_NOT_YET_CONNECTED;
  std::uint64_t rev = 0;
  return kvStore_Create(&rev, codes_, code.c_str(), digest.data(), static_cast<int>(digest.size()));
}

long long BusKV::BindingCount() {
  if (!Ready()) return -1;
  kvStatus* st = nullptr;
  if (kvStore_Status(&st, codes_) != NATS_OK) return -1;
  const auto n = static_cast<long long>(kvStatus_Values(st));
  kvStatus_Destroy(st);
  return n;
}

BusKV::Lookup BusKV::GetPresence(const std::string& code, std::string& value, std::uint64_t& rev) {
  if (!Ready()) return Lookup::Failed;
  return get(hosts_, code, value, rev);
}

natsStatus BusKV::PutPresence(const std::string& code, const std::string& value,
                              std::uint64_t& rev) {
  if (!Ready()) return NATS_NOT_YET_CONNECTED;
  return kvStore_Put(&rev, hosts_, code.c_str(), value.data(), static_cast<int>(value.size()));
}

natsStatus BusKV::UpdatePresence(const std::string& code, const std::string& value,
                                 std::uint64_t last, std::uint64_t& rev) {
  if (!Ready()) return NATS_NOT_YET_CONNECTED;
  if (last == 0) {
    return kvStore_Create(&rev, hosts_, code.c_str(), value.data(), static_cast<int>(value.size()));
  }
  return kvStore_Update(&rev, hosts_, code.c_str(), value.data(), static_cast<int>(value.size()),
                        last);
}

void BusKV::DeletePresence(const std::string& code) {
  if (!connected() || !Ready()) return;
  kvStore_Delete(hosts_, code.c_str());
}

namespace {

class busCodeBindings final : public CodeBindings {
 public:
  explicit busCodeBindings(BusKV& kv) : kv_(kv) {}

  Verdict Check(const std::string& code, std::string_view key) override {
    std::string digest;
    switch (kv_.GetBinding(code, digest)) {
      case BusKV::Lookup::Missing:
        return Verdict::Unbound;
      case BusKV::Lookup::Failed:
        return Verdict::Unavailable;
      case BusKV::Lookup::Found:
        break;
    }
    return text::EqualConstantTime(digest, KeyDigest(key)) ? Verdict::Owner : Verdict::Other;
  }

  bool Bind(const std::string& code, std::string_view key) override {
    return kv_.CreateBinding(code, KeyDigest(key)) == NATS_OK;
  }

  long long Size() override { return kv_.BindingCount(); }

  Adoption Adopt(const std::string& code, const std::string& digest) override {
    switch (kv_.CreateBinding(code, digest)) {
      case NATS_OK:
        return Adoption::Adopted;
      case NATS_ERR:
        return Adoption::AlreadyBound;
      default:
        return Adoption::Failed;
    }
  }

 private:
  BusKV& kv_;
};

}  // namespace

std::unique_ptr<CodeBindings> NewBusCodeBindings(BusKV& kv) {
  return std::make_unique<busCodeBindings>(kv);
}

}  // namespace tessaran::signaling
