// The host code: nine digits, its display form, and the copy kept in host_id.txt.

#include <cstdint>

#include "protocol.h"
#include "protocol_platform.h"
#include "text.h"

namespace tessaran::protocol {

NormalizedCode NormalizeCode(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const text::Rune r = text::DecodeRune(text, i);
    if (r.cp >= '0' && r.cp <= '9') {
      if (digits.size() == 9) return {};
      digits.push_back(static_cast<char>(r.cp));
    }
    i += r.size;
  }
  if (digits.size() != 9) return {};
  return {digits, true};
}

std::string FormatCode(std::string_view text) {
  NormalizedCode n = NormalizeCode(text);
  if (!n.ok) return std::string(text);
  return fmt::format("{}-{}-{}", n.code.substr(0, 3), n.code.substr(3, 3), n.code.substr(6, 3));
}

CodeResult GenerateHostKey() {
  unsigned char bytes[16];
  if (Error err = platform::RandomBytes(bytes, sizeof bytes)) return {"", err};
  return {text::Hex(bytes, sizeof bytes), Error()};
}

CodeResult GenerateCode() {
  constexpr std::uint64_t kRange = 900000000;
  // Draws at or above the largest multiple of kRange below 2^32 are redrawn, so that every
  // value of the range is equally likely.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 32) % kRange;
  for (;;) {
    std::uint32_t r = 0;
    if (Error err = platform::RandomBytes(&r, sizeof r)) return {"", err};
    if (r < kLimit) return {fmt::format("{:09d}", r % kRange + 100000000), {}};
  }
}

CodeResult LoadOrCreateHostCode() {
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) {
    std::optional<std::string> dir = platform::UserConfigDir();
    if (!dir) return GenerateCode();
    base = *dir;
  }
  const std::string dir = platform::JoinPath(base, "Tessaran");
  const std::string file = platform::JoinPath(dir, "host_id.txt");

  std::string content;
  if (platform::ReadFile(file, content)) {
    NormalizedCode n = NormalizeCode(content);
    if (n.ok) return {n.code, {}};
  }
  CodeResult fresh = GenerateCode();
  if (fresh.err) return {"", fresh.err};
  // Failing to keep the code only means the next run draws another one.
  if (platform::MakeDirs(dir)) platform::WritePrivateFile(file, fresh.code + "\n");
  return fresh;
}

}  // namespace tessaran::protocol
