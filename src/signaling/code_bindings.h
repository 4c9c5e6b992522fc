// Which host owns which code (private to signaling). A host proves itself with a key bound to
// the relay; the first key that registers a code owns it from then on. Only a digest of each key
// is kept: in an append-only file of this relay, or on the bus shared by the relay's nodes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core.h"

namespace tessaran::signaling {

class CodeBindings {
 public:
  virtual ~CodeBindings() = default;

  // Reads what is kept (a missing store is an empty one).
  virtual Error Load() { return {}; }

  // Unavailable: the shared store cannot be asked now (the bus is away).
  enum class Verdict { Unbound, Owner, Other, Unavailable };
  virtual Verdict Check(const std::string& code, std::string_view key) = 0;
  // Binds an unbound code to key (kept before it counts). False when the code is bound already,
  // the store is full or cannot be written: the code then stays as it was.
  virtual bool Bind(const std::string& code, std::string_view key) = 0;

  // How many codes are bound; -1 when the store cannot tell now.
  virtual long long Size() = 0;

  // Takes a binding kept elsewhere (the digest of its key) unless the code is bound already.
  enum class Adoption { Adopted, AlreadyBound, Failed };
  virtual Adoption Adopt(const std::string& /*code*/, const std::string& /*digest*/) {
    return Adoption::Failed;
  }
};

// The hex SHA-256 of a host key: what a store keeps.
std::string KeyDigest(std::string_view key);

// Bindings in the file at path ("<code> <digest>" a line); path empty: kept in memory only.
std::unique_ptr<CodeBindings> NewFileCodeBindings(std::string path,
                                                  std::size_t maxBindings = 1000000);

// The bindings of shared, carrying over first those that this relay kept in its file at path
// when it ran alone. The file's bindings are offered once, before any other answer: a code
// already bound in shared keeps its owner; the file is then renamed (path + ".migrated") so that
// it is read no more. While shared cannot be reached the carrying over waits, and hosts with a
// key are told to retry (Unavailable).
std::unique_ptr<CodeBindings> NewMigratingCodeBindings(std::unique_ptr<CodeBindings> shared,
                                                       std::string path);

}  // namespace tessaran::signaling
