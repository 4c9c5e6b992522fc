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
  // The raw fields (the candidate and the ICE server list) are copied as JSON text: the writer's
  // escapes (<, >, &, the line separators) and its repair of invalid UTF-8 may change their bytes
  // once, and the last check below holds them to that. Every other field comes back as it was.
  SignalMessage a = m, b = again;
  for (SignalMessage* r : {&a, &b}) {
    r->Candidate.clear();
    r->IceServers.clear();
  }
  if (!(a == b)) std::abort();
  if (Encode(again) != once) std::abort();
  return 0;
}
