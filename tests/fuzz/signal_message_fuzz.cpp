// The signalling message decoder, and its round trip: what decodes re-encodes into JSON that
// decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SignalMessage m;
  if (Decode(text, m)) return 0;
  const std::string once = Encode(m);
  SignalMessage again;
  if (Decode(once, again)) std::abort();
  // The raw candidate is the same JSON value, though the writer's escapes (<, >, &, the line
  // separators) may change its bytes once; every other field comes back as it was.
  SignalMessage a = m, b = again;
  a.Candidate.clear();
  b.Candidate.clear();
  if (!(a == b)) std::abort();
  if (Encode(again) != once) std::abort();
  return 0;
}
