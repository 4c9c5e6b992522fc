// JSON from the network: nesting, broken UTF-8 and the candidate-init object. The decoders run
// on a thread with a small stack, as on a platform whose threads get little, so that reading
// by recursion would overflow it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "protocol.h"

using namespace tessaran;
using namespace tessaran::protocol;

namespace {

// Runs f to completion on a thread with a 256 KiB stack.
void onSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nested(int depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

TEST(HostileJSON, DeepNestingIsADecodeErrorEverywhere) {
  const std::string deepArrays(200000, '[');  // unterminated, as an attacker sends it
  const std::string deepObjects = nested(100000, "{\"a\":", "}", "1");
  struct Case {
    const char* name;
    std::function<Error()> decode;
  } cases[] = {
      {"signal",
       [&] {
         SignalMessage m;
         return Decode(deepArrays, m);
       }},
      {"signal objects",
       [&] {
         SignalMessage m;
         return Decode(deepObjects, m);
       }},
      {"candidate of ice",
       [&] {
         SignalMessage m;
         return Decode(R"({"type":"ice","candidate":)" + deepArrays + "}", m);
       }},
      {"control",
       [&] {
         ControlMessage m;
         return Decode(R"({"type":"key_down","code":)" + nested(50000) + "}", m);
       }},
      {"candidate-init",
       [&] {
         CandidateInit c;
         return DecodeCandidateInit(deepObjects, c);
       }},
      {"record table",
       [&] {
         std::string pin;
         const JSONField fields[] = {{"pin", &pin}};
         return DecodeJSONObject(R"({"x":)" + deepArrays + "}", "savedConfig", fields);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    onSmallStack([&] { err = c.decode(); });
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nested deeper"), std::string::npos) << err.Text();
  }
}

TEST(HostileJSON, NestingUpToTheLimitStillDecodes) {
  // The root object is the first level: a candidate value may use the rest.
  SignalMessage m;
  const std::string inner = nested(kMaxJSONDepth - 1);
  ASSERT_FALSE(Decode(R"({"type":"ice","candidate":)" + inner + "}", m));
  EXPECT_EQ(m.Candidate, inner);
  EXPECT_TRUE(Decode(R"({"type":"ice","candidate":)" + nested(kMaxJSONDepth) + "}", m));
}

TEST(HostileJSON, RelayedCandidateIsValidUTF8) {
  // Inside strings the reader passes bytes through as they are; the writer repairs them.
  const struct {
    std::string in, out;
  } cases[] = {
      {"{\"candidate\":\"a\xff"
       "b\"}",
       R"({"candidate":"a\ufffdb"})"},
      {"{\"c\xc3\":[\"\xe2\x82\"]}", R"({"c\ufffd":["\ufffd\ufffd"]})"},
      {"{\"candidate\":\"\xc3\xa0\xf0\x9f\x98\x80\"}",
       "{\"candidate\":\"\xc3\xa0\xf0\x9f\x98\x80\"}"},
      {"{\"candidate\":\"\xed\xa0\x80\"}", R"({"candidate":"\ufffd\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    SignalMessage m;
    ASSERT_FALSE(Decode(R"({"type":"ice","candidate":)" + c.in + "}", m));
    EXPECT_EQ(Encode(m), R"({"type":"ice","candidate":)" + c.out + "}");
  }
}

TEST(IceServersDecode, ReadsTheBrowsersFormWithinBounds) {
  std::vector<IceServer> list;
  ASSERT_FALSE(DecodeIceServers(
      R"([{"urls":"stun:s.example:3478"},{"urls":["turn:t.example?transport=udp",)"
      R"("turn:t.example:443?transport=tcp"],"username":"1700000000:1","credential":"a/b+c=",)"
      R"("credentialType":"password"},{"urls":[],"username":null}])",
      list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (IceServer{{"stun:s.example:3478"}, "", ""}));
  EXPECT_EQ(list[1],
            (IceServer{{"turn:t.example?transport=udp", "turn:t.example:443?transport=tcp"},
                       "1700000000:1",
                       "a/b+c="}));
  EXPECT_TRUE(list[2].URLs.empty());

  const std::string longText(kMaxIceText + 1, 'a');
  std::string manyURLs = R"([{"urls":[)";
  for (std::size_t i = 0; i <= kMaxIceURLs; ++i)
    manyURLs += std::string(i ? "," : "") + "\"stun:a\"";
  manyURLs += "]}]";
  std::string deep(100000, '[');
  for (const std::string& bad :
       {std::string(R"({"urls":"stun:a"})"), std::string(R"([{"urls":1}])"),
        std::string(R"([{"urls":[1]}])"), std::string(R"([{"username":{}}])"),
        std::string(R"(["stun:a"])"), std::string("[{"), R"([{"urls":")" + longText + "\"}]",
        manyURLs, deep}) {
    SCOPED_TRACE(bad.substr(0, 60));
    std::vector<IceServer> kept = list;
    EXPECT_TRUE(DecodeIceServers(bad, kept));
    EXPECT_EQ(kept, list);  // nothing changed by a refused list
  }
}

TEST(CandidateInitDecode, ReadsTheDictionaryAndRefusesWrongKinds) {
  CandidateInit c;
  ASSERT_FALSE(DecodeCandidateInit(
      R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0",)"
      R"("sdpMLineIndex":0,"usernameFragment":null,"other":[1]})",
      c));
  EXPECT_EQ(c.Candidate, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
  EXPECT_TRUE(c.HasSDPMid);
  EXPECT_EQ(c.SDPMid, "0");
  EXPECT_TRUE(c.HasSDPMLineIndex);
  EXPECT_EQ(c.SDPMLineIndex, 0);
  EXPECT_FALSE(c.HasUsernameFragment);

  for (const char* bad :
       {R"({"candidate":1})", R"({"sdpMLineIndex":65536})", R"({"sdpMLineIndex":-1})",
        R"({"sdpMLineIndex":1.0})", R"({"sdpMid":{}})", "[]", "{", "\"x\"", " null ",
        // Broken text marks nothing present, not even the keys before the fault.
        R"({"sdpMid":"0","usernameFragment":"u",)", R"({"sdpMid":"0"} x)"}) {
    SCOPED_TRACE(bad);
    CandidateInit d;
    EXPECT_TRUE(DecodeCandidateInit(bad, d));
    EXPECT_FALSE(d.HasSDPMid || d.HasSDPMLineIndex || d.HasUsernameFragment);
  }
}
