// The text toolbox every module shares: ASCII case folding, a compare whose time does not
// depend on the content, hex digits, UTF-8 decoding and repair, and the one escaper that log
// lines, JSON strings and quoted values go through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaran::text {

// ---- ASCII case ----------------------------------------------------------------------------

// s with A-Z turned into a-z; every other byte as it is (no locale).
std::string AsciiLower(std::string_view s);
// Whether a and b are equal once A-Z are folded to a-z.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ---- Secrets -------------------------------------------------------------------------------

// Whether a and b hold the same bytes. The time taken depends only on the longer length, never
// on where the texts differ, so a secret cannot be guessed byte by byte.
bool EqualConstantTime(std::string_view a, std::string_view b);

// ---- Hex -----------------------------------------------------------------------------------

inline constexpr char kHexDigits[] = "0123456789abcdef";
// Two lower-case hex digits a byte.
std::string Hex(const void* data, std::size_t n);
// The value of one hex digit (either case), or -1.
int HexValue(char c);

// ---- UTF-8 ---------------------------------------------------------------------------------

// Marks an invalid byte (outside the Unicode range, so never a real character).
inline constexpr char32_t kInvalidRune = 0x110000;

struct Rune {
  char32_t cp;
  std::size_t size;
};

// The character at s[i] (i < s.size()). An invalid or truncated sequence, an overlong form or
// a surrogate yields kInvalidRune with size 1, so that each bad byte counts as one character.
Rune DecodeRune(std::string_view s, std::size_t i);
// s with every invalid byte replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// ---- Escaping ------------------------------------------------------------------------------

enum class Escape {
  // A log line: control characters (C0, DEL, C1) and bytes that are not UTF-8 as \n, \r, \t or
  // \xNN, so that text from outside can neither end the line nor steer a terminal. Nothing is
  // quoted.
  kLog,
  // The inside of a JSON string: quote, backslash and C0 escaped, <, > and & as \u00NN and
  // U+2028/U+2029 escaped (safe inside a script), invalid UTF-8 as \ufffd.
  kJson,
  // A value shown between double quotes to a user: quote, backslash, C0 and DEL escaped as in C
  // (\a \b \f \n \r \t \v, else \xNN); other bytes as they are.
  kQuoted,
};
void AppendEscaped(std::string& out, std::string_view s, Escape how);

}  // namespace tessaran::text
