// The shared text toolbox: the parts that the log and JSON tests do not already show.
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace text = tessaran::text;

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(text::AsciiLower("Host-KEY \xc3\x80[@Z]"), "host-key \xc3\x80[@z]");
  EXPECT_TRUE(text::EqualFoldAscii("Sec-WebSocket-Key", "sec-websocket-KEY"));
  EXPECT_FALSE(text::EqualFoldAscii("a", "A "));
  EXPECT_FALSE(text::EqualFoldAscii("@", "`"));  // one apart from 'A' and 'a', not letters
}

TEST(Text, ConstantTimeCompareNeedsEveryByteAndTheLength) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"123456", "123456", true},
      {"123456", "123457", false},
      {"123456", "12345", false},
      {"12345", "123456", false},
      {"", "0", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("1\0", 2), "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(text::EqualConstantTime(c.a, c.b), c.equal);
  }
}

TEST(Text, HexBothWays) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(text::Hex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(text::HexValue('7'), 7);
  EXPECT_EQ(text::HexValue('b'), 11);
  EXPECT_EQ(text::HexValue('F'), 15);
  EXPECT_EQ(text::HexValue('g'), -1);
  EXPECT_EQ(text::HexValue('/'), -1);
}

TEST(Text, DecoderRefusesEveryMalformedForm) {
  const struct {
    std::string in;
    char32_t cp;
    std::size_t size;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc2\xa0", 0xA0, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", text::kInvalidRune, 1},          // overlong NUL
      {"\xe0\x9f\xbf", text::kInvalidRune, 1},      // overlong three-byte form
      {"\xed\xa0\x80", text::kInvalidRune, 1},      // a surrogate
      {"\xf4\x90\x80\x80", text::kInvalidRune, 1},  // past U+10FFFF
      {"\xe2\x82", text::kInvalidRune, 1},          // cut short
      {"\x80", text::kInvalidRune, 1},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const text::Rune r = text::DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.size, c.size);
  }
  EXPECT_EQ(text::SanitizeUtf8("a\xed\xa0\x80z"), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(Text, EscapingForEachReader) {
  const std::string in = "\"q\"\\ \a\b\n\x7f<&> \xc2\x85 \xe2\x80\xa8 \xff";
  const struct {
    text::Escape how;
    std::string out;
  } cases[] = {
      {text::Escape::kLog, "\"q\"\\ \\x07\\x08\\n\\x7f<&> \\xc2\\x85 \xe2\x80\xa8 \\xff"},
      {text::Escape::kJson,
       "\\\"q\\\"\\\\ \\u0007\\b\\n\x7f\\u003c\\u0026\\u003e \xc2\x85 \\u2028 \\ufffd"},
      {text::Escape::kQuoted, "\\\"q\\\"\\\\ \\a\\b\\n\\x7f<&> \xc2\x85 \xe2\x80\xa8 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    std::string out;
    text::AppendEscaped(out, in, c.how);
    EXPECT_EQ(out, c.out);
  }
}
