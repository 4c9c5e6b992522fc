#include "code_bindings.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "digest.h"
#include "protocol.h"
#include "text.h"

namespace tessaran::signaling {

namespace fs = std::filesystem;

std::string KeyDigest(std::string_view key) {
  const std::string d = Sha256(key);
  return text::Hex(d.data(), d.size());
}

namespace {

class fileCodeBindings final : public CodeBindings {
 public:
  fileCodeBindings(std::string path, std::size_t maxBindings)
      : path_(std::move(path)), max_(maxBindings) {}

  Error Load() override {
    if (path_.empty()) return Error();
    std::lock_guard lock(mu_);
    const fs::path p(path_);
    std::error_code ec;
    if (p.has_parent_path()) {
      fs::create_directories(p.parent_path(), ec);
      if (ec)
        return Error(
            fmt::format("creazione cartella {}: {}", p.parent_path().string(), ec.message()));
    }
    {
      std::ifstream in(p, std::ios::binary);
      std::string line;
      // "<code> <hex digest>" per line; the first binding of a code wins, and a line cut short
      // (the process died while writing it) is skipped.
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string code, digest;
        if (!(fields >> code >> digest)) continue;
        if (!protocol::NormalizeCode(code).ok || digest.size() != 64) continue;
        if (digests_.size() >= max_) break;
        digests_.emplace(code, digest);
      }
    }
    file_.open(p, std::ios::binary | std::ios::app);
    if (!file_) return Error(fmt::format("apertura {}: impossibile scrivere", path_));
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    return Error();
  }

  Verdict Check(const std::string& code, std::string_view key) override {
    const std::string digest = KeyDigest(key);
    std::lock_guard lock(mu_);
    auto it = digests_.find(code);
    if (it == digests_.end()) return Verdict::Unbound;
    return text::EqualConstantTime(it->second, digest) ? Verdict::Owner : Verdict::Other;
  }

  bool Bind(const std::string& code, std::string_view key) override {
    const std::string digest = KeyDigest(key);
    std::lock_guard lock(mu_);
    if (digests_.count(code)) return false;
    if (digests_.size() >= max_) return false;
    if (!path_.empty()) {
      file_ << code << ' ' << digest << '\n';
      file_.flush();
      if (!file_) return false;
    }
    digests_.emplace(code, digest);
    return true;
  }

  long long Size() override {
    std::lock_guard lock(mu_);
    return static_cast<long long>(digests_.size());
  }

 private:
  const std::string path_;
  const std::size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> digests_;  // code -> hex SHA-256 of the key
  std::ofstream file_;
};

}  // namespace

std::unique_ptr<CodeBindings> NewFileCodeBindings(std::string path, std::size_t maxBindings) {
  return std::make_unique<fileCodeBindings>(std::move(path), maxBindings);
}

}  // namespace tessaran::signaling
