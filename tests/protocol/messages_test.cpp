#include <gtest/gtest.h>

#include <string>

#include "protocol.h"

using namespace tessaran;
using namespace tessaran::protocol;

TEST(SignalMessageEncode, TypeAlwaysWrittenOtherKeysOnlyWhenSet) {
  EXPECT_EQ(Encode(SignalMessage{.Type = "ping"}), R"({"type":"ping"})");
  EXPECT_EQ(Encode(SignalMessage{}), R"({"type":""})");
  EXPECT_EQ(EncodeLine(SignalMessage{.Type = "pong"}), "{\"type\":\"pong\"}\n");

  SignalMessage ok{
      .Type = "auth_ok", .HostName = "pc", .Width = 1920, .Height = 1080, .Encoder = "x264"};
  EXPECT_EQ(Encode(ok),
            R"({"type":"auth_ok","hostName":"pc","width":1920,"height":1080,"encoder":"x264"})");

  SignalMessage all{.Type = "t",
                    .Peer = "host",
                    .PIN = "1",
                    .Reason = "r",
                    .SDP = "v=0\r\n",
                    .Candidate = R"({"a":1})",
                    .HostName = "h",
                    .Width = -1,
                    .Height = 2,
                    .Encoder = "e",
                    .FPS = 60};
  EXPECT_EQ(Encode(all),
            R"({"type":"t","peer":"host","pin":"1","reason":"r","sdp":"v=0\r\n",)"
            R"("candidate":{"a":1},"hostName":"h","width":-1,"height":2,"encoder":"e","fps":60})");
}

TEST(ControlMessageEncode, NumbersInShortestFormAndZeroesLeftOut) {
  ControlMessage m{.Type = "mouse_down", .X = 0.5, .Y = 1, .Button = 2};
  EXPECT_EQ(Encode(m), R"({"type":"mouse_down","x":0.5,"y":1,"button":2})");
  ControlMessage w{.Type = "mouse_wheel", .DeltaX = -0.0, .DeltaY = -120.25};
  EXPECT_EQ(Encode(w), R"({"type":"mouse_wheel","deltaY":-120.25})");

  struct Case {
    double v;
    const char* want;
  } cases[] = {{100, "100"},
               {0.1, "0.1"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {1.5e-10, "1.5e-10"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {-2.5e300, "-2.5e+300"},
               {0.30000000000000004, "0.30000000000000004"}};
  for (const Case& c : cases) EXPECT_EQ(FormatJSONNumber(c.v), c.want) << c.v;
}

TEST(QuoteJSON, EscapesAsTheWriterRequires) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n cr\r tab\t", R"("quote\" back\\ nl\n cr\r tab\t")"},
      {std::string("nul\0\x1f\x7f", 6), "\"nul\\u0000\\u001f\x7f\""},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"\xff"
       "a\xe2\x82",
       R"("\ufffda\ufffd\ufffd")"},                 // each bad byte is one U+FFFD
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xef\xbf\xbd ok \xf0\x9f\x98\x80 \xc3\xa0",
       "\"\xef\xbf\xbd ok \xf0\x9f\x98\x80 \xc3\xa0\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteJSON(c.in), c.want) << c.in;
}

TEST(SignalMessageDecode, ReadsKnownKeysInAnyCaseAndIgnoresTheRest) {
  SignalMessage m;
  ASSERT_FALSE(Decode(R"( {"Type":"auth_ok","HOSTNAME":"pc","width":1280,"extra":[1,{"x":2}],)"
                      R"("fps":30,"Pin":"\u00e0\u003c"} )"
                      "\n",
                      m));
  EXPECT_EQ(
      m, (SignalMessage{
             .Type = "auth_ok", .PIN = "\xc3\xa0<", .HostName = "pc", .Width = 1280, .FPS = 30}));

  SignalMessage auth;
  ASSERT_FALSE(Decode(R"({"type":"auth"})", auth));
  EXPECT_EQ(auth.PIN, "");

  // null leaves a field as it was; a later duplicate key wins.
  SignalMessage n{.Peer = "host"};
  ASSERT_FALSE(Decode(R"({"type":"a","type":"b","peer":null})", n));
  EXPECT_EQ(n.Type, "b");
  EXPECT_EQ(n.Peer, "host");
}

TEST(SignalMessageDecode, KeepsTheCandidateTextExactly) {
  const std::string cand =
      R"({"candidate":"candidate:1 1 UDP 2122252543 192.168.1.5 54321 typ host",)"
      R"( "sdpMLineIndex":0.0, "sdpMid":"0","usernameFragment":null, "n":1E2, "s":"<&>)"
      "\u2028\u2029\"}";  // the separators raw, as UTF-8
  SignalMessage m;
  ASSERT_FALSE(Decode(R"({"type":"ice","candidate":  )" + cand + " }", m));
  EXPECT_EQ(m.Candidate, cand);
  // Written back as the same value, only insignificant white space dropped.
  EXPECT_EQ(Encode(m), R"({"type":"ice","candidate":{"candidate":"candidate:1 1 UDP 2122252543 )"
                       R"(192.168.1.5 54321 typ host","sdpMLineIndex":0.0,"sdpMid":"0",)"
                       R"("usernameFragment":null,"n":1E2,"s":"\u003c\u0026\u003e\u2028\u2029"}})");

  struct Case {
    const char* json;
    const char* raw;
  } scalars[] = {{R"({"candidate":"a b"})", R"("a b")"},
                 {R"({"candidate":-1.50e+3})", "-1.50e+3"},
                 {R"({"candidate":null})", "null"},
                 {R"({"CANDIDATE":[1, 2]})", "[1, 2]"}};
  for (const Case& c : scalars) {
    SignalMessage s;
    ASSERT_FALSE(Decode(c.json, s)) << c.json;
    EXPECT_EQ(s.Candidate, c.raw) << c.json;
  }
}

TEST(SignalMessageDecode, SyntaxErrorsDecodeNothing) {
  for (const char* bad : {"", "   ", "{", R"({"type":"x",})", R"({"type":"x"} {})",
                          R"({"type":"x"}x)", R"({"type":'x'})", R"({"width":01})",
                          R"({"width":NaN})", "{\"type\":\"a\tb\"}", R"({"type":"\x"})"}) {
    SignalMessage m{.Type = "keep"};
    Error err = Decode(std::string_view(bad, std::char_traits<char>::length(bad)), m);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(m.Type, "keep") << bad;
  }
  SignalMessage m{.Type = "keep"};
  EXPECT_TRUE(Decode(std::string_view("{\"type\":\"x\"}\0", 13), m));
  EXPECT_EQ(m.Type, "keep");
}

TEST(SignalMessageDecode, WrongKindIsAnErrorButOtherKeysStaySet) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"type":"a","width":"10","height":5})",
       "json: cannot unmarshal string into field SignalMessage.width of type int"},
      {R"({"type":"a","width":1.5,"height":5})",
       "json: cannot unmarshal number 1.5 into field SignalMessage.width of type int"},
      {R"({"type":"a","width":1e2,"height":5})",
       "json: cannot unmarshal number 1e2 into field SignalMessage.width of type int"},
      {R"({"type":"a","width":99999999999999999999,"height":5})",
       "json: cannot unmarshal number 99999999999999999999 into field SignalMessage.width of "
       "type int"},
      {R"({"type":"a","pin":1234,"height":5})",
       "json: cannot unmarshal number into field SignalMessage.pin of type string"},
      {R"({"type":"a","pin":{"x":"y"},"height":5})",
       "json: cannot unmarshal object into field SignalMessage.pin of type string"},
      {R"({"type":"a","fps":true,"height":5,"sdp":[]})",
       "json: cannot unmarshal bool into field SignalMessage.fps of type int"},
  };
  for (const Case& c : cases) {
    SignalMessage m;
    Error err = Decode(c.json, m);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(m.Type, "a") << c.json;
    EXPECT_EQ(m.Height, 5) << c.json;
    EXPECT_EQ(m.Width, 0) << c.json;
  }

  SignalMessage top;
  Error err = Decode("[1]", top);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal array into value of type SignalMessage");
  EXPECT_FALSE(Decode("null", top));
}

TEST(ControlMessageDecode, ReadsNumbersAndRejectsWrongKinds) {
  ControlMessage m;
  ASSERT_FALSE(Decode(R"({"type":"mouse_move","x":0.25,"Y":1,"button":-3,"deltaX":-1e-2,)"
                      R"("deltay":120,"code":"KeyA","text":"\ud83d\ude00","preset":"ultra"})",
                      m));
  EXPECT_EQ(m, (ControlMessage{.Type = "mouse_move",
                               .X = 0.25,
                               .Y = 1,
                               .Button = -3,
                               .DeltaX = -0.01,
                               .DeltaY = 120,
                               .Code = "KeyA",
                               .Text = "\xf0\x9f\x98\x80",
                               .Preset = "ultra"}));

  ControlMessage big;
  // Too large for a double is refused; too small reads as zero.
  EXPECT_TRUE(Decode(R"({"type":"mouse_move","x":1e400})", big));
  ASSERT_FALSE(Decode(R"({"type":"mouse_move","x":1,"y":1e-400})", big));
  EXPECT_EQ(big.Y, 0);

  ControlMessage s;
  Error err = Decode(R"({"type":"key_down","code":5,"x":"1"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Type, "key_down");
}

TEST(ControlMessageDecode, HalfASurrogatePairReadsAsReplacementCharacter) {
  ControlMessage m;
  ASSERT_FALSE(Decode(
      R"({"type":"clipboard_set","text":"a\ud800b\uDC00c\ud83d\ude00\ud800\u0041\\ud800"})", m));
  EXPECT_EQ(m.Text,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xf0\x9f\x98\x80\xef\xbf\xbd"
            "A\\ud800");
  // Two low halves in a row are two lone halves, not a pair.
  ASSERT_FALSE(Decode(R"({"text":"\udc00\udc00"})", m));
  EXPECT_EQ(m.Text, "\xef\xbf\xbd\xef\xbf\xbd");
  // A truncated escape is still an error.
  EXPECT_TRUE(Decode(R"({"text":"\ud80"})", m));
}

TEST(Messages, RoundTrip) {
  SignalMessage s{.Type = "offer",
                  .SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n<&>\u2028",
                  .Candidate = R"({"candidate":"c","sdpMid":"0"})",
                  .FPS = 60};
  SignalMessage back;
  ASSERT_FALSE(Decode(EncodeLine(s), back));
  EXPECT_EQ(back, s);

  ControlMessage c{.Type = "clipboard_set", .X = 0.123456789, .Y = 2e-9, .Text = "a\"b\\c"};
  ControlMessage cback;
  ASSERT_FALSE(Decode(Encode(c), cback));
  EXPECT_EQ(cback, c);
}
