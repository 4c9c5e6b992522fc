// The control message decoder, and its round trip.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaran::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ControlMessage m;
  if (Decode(text, m)) return 0;
  const std::string once = Encode(m);
  ControlMessage again;
  if (Decode(once, again)) std::abort();
  // Numbers are written in their shortest exact form, so they come back bit for bit.
  if (!(again == m)) std::abort();
  if (Encode(again) != once) std::abort();
  return 0;
}
