// Which host owns which code (private to signaling). A host proves itself with a key bound to
// the relay; the first key that registers a code owns it from then on. Only a digest of each key
// is kept, in an append-only file when the store has one.
#pragma once

#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core.h"

namespace tessaran::signaling {

class CodeBindings {
 public:
  // path empty: bindings last as long as the process.
  explicit CodeBindings(std::string path = {}, std::size_t maxBindings = 1000000);

  // Reads the file (a missing file is an empty store) and opens it for appending.
  Error Load();

  enum class Verdict { Unbound, Owner, Other };
  Verdict Check(const std::string& code, std::string_view key);
  // Binds an unbound code to key (kept on disk before it counts). False when the store is full
  // or cannot be written: the code then stays unbound.
  bool Bind(const std::string& code, std::string_view key);

  std::size_t Size();

 private:
  const std::string path_;
  const std::size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> digests_;  // code -> hex SHA-256 of the key
  std::ofstream file_;
};

}  // namespace tessaran::signaling
