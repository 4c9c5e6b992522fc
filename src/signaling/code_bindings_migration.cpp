// A relay that ran alone kept its bindings in a file; as a node of several it keeps them on the
// bus. The file's bindings are carried over before the node answers any host with a key, so
// that no other key can take a code that the file gave to its owner.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "code_bindings.h"
#include "protocol.h"

namespace tessaran::signaling {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBindings = 1000000;

class migratingCodeBindings final : public CodeBindings {
 public:
  migratingCodeBindings(std::unique_ptr<CodeBindings> shared, std::string path)
      : shared_(std::move(shared)), path_(std::move(path)) {}

  Error Load() override {
    if (Error e = shared_->Load(); e) return e;
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (path_.empty() || !fs::exists(path_, ec)) {
      done_ = true;
      return {};
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Error(fmt::format("lettura {}: impossibile aprire il file", path_));
    // As the file store reads it: "<code> <hex digest>" a line, the first binding of a code
    // wins, a damaged line is skipped.
    std::string line;
    std::unordered_set<std::string> seen;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string code, digest;
      if (!(fields >> code >> digest)) continue;
      if (!protocol::NormalizeCode(code).ok || digest.size() != 64) continue;
      if (!seen.insert(code).second) continue;
      if (pending_.size() >= kMaxBindings) break;  // as many as the file store would keep
      pending_.emplace_back(std::move(code), std::move(digest));
    }
    migrate();
    return {};
  }

  Verdict Check(const std::string& code, std::string_view key) override {
    if (!migrated()) return Verdict::Unavailable;
    return shared_->Check(code, key);
  }

  bool Bind(const std::string& code, std::string_view key) override {
    if (!migrated()) return false;
    return shared_->Bind(code, key);
  }

  long long Size() override { return shared_->Size(); }

  Adoption Adopt(const std::string& code, const std::string& digest) override {
    if (!migrated()) return Adoption::Failed;
    return shared_->Adopt(code, digest);
  }

 private:
  bool migrated() {
    std::lock_guard lock(mu_);
    if (!done_) migrate();
    return done_;
  }

  // Offers the bindings not yet taken; stops at the first that the shared store cannot take
  // now (it is offered again on the next call).
  void migrate() {
    while (next_ < pending_.size()) {
      const auto& [code, digest] = pending_[next_];
      switch (shared_->Adopt(code, digest)) {
        case Adoption::Adopted:
          ++moved_;
          break;
        case Adoption::AlreadyBound:
          ++kept_;
          break;
        case Adoption::Failed:
          if (!warned_) {
            warned_ = true;
            log::Printf(
                "[relay] Codici registrati in {} non ancora spostati sul bus (non raggiungibile): "
                "gli host con chiave riprovano finché non lo sono",
                path_);
          }
          return;
      }
      ++next_;
    }
    done_ = true;
    pending_.clear();
    const std::string renamed = path_ + ".migrated";
    std::error_code ec;
    fs::rename(path_, renamed, ec);
    log::Printf(
        "[relay] Codici registrati spostati da {} al bus: {} spostati, {} già registrati sul bus "
        "(resta valida la registrazione del bus){}",
        path_, moved_, kept_,
        ec ? fmt::format("; impossibile rinominare il file: {}", ec.message())
           : fmt::format("; il file ora è {}", renamed));
  }

  const std::unique_ptr<CodeBindings> shared_;
  const std::string path_;
  std::mutex mu_;
  bool done_ = false;
  bool warned_ = false;
  std::vector<std::pair<std::string, std::string>> pending_;  // code, hex digest
  std::size_t next_ = 0;
  std::size_t moved_ = 0, kept_ = 0;
};

}  // namespace

std::unique_ptr<CodeBindings> NewMigratingCodeBindings(std::unique_ptr<CodeBindings> shared,
                                                       std::string path) {
  return std::make_unique<migratingCodeBindings>(std::move(shared), std::move(path));
}

}  // namespace tessaran::signaling
