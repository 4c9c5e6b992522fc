// UTF-8 walking shared by the JSON writer, the reader and the host code (private to protocol).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaran::protocol::utf8 {

// Marks an invalid byte (outside the Unicode range, so never a real character).
inline constexpr char32_t kInvalid = 0x110000;

struct Rune {
  char32_t cp;
  std::size_t size;
};

// The character at s[i] (i < s.size()); an invalid or truncated sequence yields kInvalid with
// size 1, so that each bad byte counts as one replacement character.
Rune Decode(std::string_view s, std::size_t i);
// s with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

}  // namespace tessaran::protocol::utf8
