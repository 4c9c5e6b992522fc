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

namespace {

// The directory of host_id.txt and host_key.txt; empty when it cannot be determined.
std::string identityDir() {
  std::string base = platform::Getenv("LOCALAPPDATA");
  if (base.empty()) {
    std::optional<std::string> dir = platform::UserConfigDir();
    if (!dir) return {};
    base = *dir;
  }
  return platform::JoinPath(base, "Tessaran");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CodeResult LoadOrCreateHostSecret() {
  constexpr std::size_t kBytes = 32;
  const std::string dir = identityDir();
  const std::string file = dir.empty() ? std::string() : platform::JoinPath(dir, "host_key.txt");
  std::string content;
  if (!file.empty() && platform::ReadFile(file, content)) {
    std::string_view hex = content;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
      hex.remove_suffix(1);
    }
    std::string bytes;
    for (std::size_t i = 0; hex.size() == 2 * kBytes && i < hex.size(); i += 2) {
      const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (bytes.size() == kBytes) return {bytes, {}};
  }
  unsigned char fresh[kBytes];
  if (Error err = platform::RandomBytes(fresh, sizeof fresh)) return {"", err};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : fresh) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  // Without the file the host still proves itself for this run; a relay that bound its code
  // then refuses it after a restart, which the log of the relay's refusal explains.
  if (file.empty() || !platform::MakeDirs(dir) || !platform::WritePrivateFile(file, hex + "\n")) {
    return {std::string(reinterpret_cast<const char*>(fresh), kBytes),
            Error(fmt::format("impossibile salvare {}", file.empty() ? "host_key.txt" : file))};
  }
  return {std::string(reinterpret_cast<const char*>(fresh), kBytes), {}};
}

CodeResult LoadOrCreateHostCode() {
  const std::string dir = identityDir();
  if (dir.empty()) return GenerateCode();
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
