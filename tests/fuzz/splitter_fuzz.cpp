// The access-unit splitter: however a stream is cut into chunks, the same units come out. The
// first bytes of the input choose the chunk sizes, the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture.h"

namespace {

struct Unit {
  std::vector<std::uint8_t> data;
  bool key;
  bool operator==(const Unit&) const = default;
};

std::vector<Unit> split(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes) {
  tessaran::capture::NALSplitter s;
  std::vector<Unit> out;
  std::size_t pos = 0, i = 0;
  while (pos < stream.size()) {
    std::size_t n = sizes.empty() ? stream.size() : 1 + sizes[i++ % sizes.size()] * 7u;
    if (n > stream.size() - pos) n = stream.size() - pos;
    for (auto& u : s.Feed(stream.subspan(pos, n), std::chrono::milliseconds(16))) {
      if (u.Duration != std::chrono::milliseconds(16) || u.Data.empty()) std::abort();
      out.push_back({std::move(u.Data), u.IsKeyFrame});
    }
    pos += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t nSizes = data[0] % 16;
  if (size < 1 + nSizes) return 0;
  const std::span<const std::uint8_t> sizes(data + 1, nSizes);
  const std::span<const std::uint8_t> stream(data + 1 + nSizes, size - 1 - nSizes);
  if (split(stream, {}) != split(stream, sizes)) std::abort();
  return 0;
}
