// The relay's rules with real clients on loopback: viewers that wait for the host's admission,
// codes owned by a host key, TURN credentials, liveness by pongs, forwarded addresses and the
// bounds that a few addresses cannot fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core.h"
#include "protocol.h"
#include "signaling.h"
#include "ws_test_client.h"

namespace tessaran::signaling {
namespace {

namespace fs = std::filesystem;
using tessaran::wstest::HTTPRequest;
using tessaran::wstest::UpgradeRequest;
using tessaran::wstest::WSTestClient;
using tessaran::wstest::http::verb;
using ::testing::HasSubstr;

constexpr char kCode[] = "314159265";
const std::string kKeyHeader(protocol::kHostKeyHeader);

std::string ws(const std::string& code, const std::string& role) {
  return "/ws?code=" + code + "&role=" + role;
}
bool alive(WSTestClient& c) {
  c.Send(R"({"type":"ping"})");
  return c.Read() == "{\"type\":\"pong\"}\n";
}

class RelayRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessaran-relay-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "viewer";
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  static Limits strict() {
    Limits l;
    l.ExemptLoopback = false;
    return l;
  }
  void start(Limits limits = strict(), RelaySettings relay = {}) {
    server_.reset();
    relay.BindingsFile = (dir_ / "state" / "host-codes.txt").string();
    Error err;
    relay_ = NewRelayServer((dir_ / "web").string(), limits, relay, err);
    ASSERT_TRUE(relay_) << err.Text();
    server_ = std::make_unique<HTTPServer>("127.0.0.1:" + std::to_string(port_), relay_);
    ASSERT_FALSE(server_->ListenAndServe());
    port_ = server_->Port();  // the same port again after a restart
  }
  // A host and a viewer paired on kCode, the greetings read.
  void pair(WSTestClient& host, WSTestClient& viewer, const std::string& viewerAddr) {
    ASSERT_TRUE(host.Connect(port_, ws(kCode, "host"), {}, "127.0.0.2"));
    ASSERT_TRUE(alive(host));
    ASSERT_TRUE(viewer.Connect(port_, ws(kCode, "viewer"), {}, viewerAddr));
    EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
    EXPECT_EQ(host.Read(),
              "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"" + viewerAddr + "\"}\n");
  }

  fs::path dir_;
  std::shared_ptr<LocalServer> relay_;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
};

// The newcomer waits while the host checks it; its messages reach the host marked "pending",
// the host's marked replies reach only it, and the first viewer keeps its session until the
// host admits the newcomer.
TEST_F(RelayRules, NewcomerWaitsUntilTheHostAdmitsIt) {
  start();
  WSTestClient host, first, second;
  pair(host, first, "127.0.0.3");
  // The first viewer's login is in flight when the newcomer arrives.
  first.Send(R"({"type":"auth","proof":"p1"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"auth\",\"proof\":\"p1\"}\n");
  ASSERT_TRUE(second.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.4"));
  EXPECT_EQ(second.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(
      host.Read(),
      "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"pending\":true,\"addr\":\"127.0.0.4\"}\n");
  host.Send(R"({"type":"auth_ok","hostName":"pc"})");
  EXPECT_EQ(first.Read(), "{\"type\":\"auth_ok\",\"hostName\":\"pc\"}\n");

  // A newcomer cannot pass itself off as the admitted viewer, nor the admitted one as waiting.
  second.Send(R"({"type":"auth","proof":"p2","PENDING":false})");
  EXPECT_EQ(host.Read(), "{\"type\":\"auth\",\"proof\":\"p2\",\"pending\":true}\n");
  first.Send(R"({"type":"offer","sdp":"v=0","pending":true})");
  EXPECT_EQ(host.Read(), "{\"type\":\"offer\",\"sdp\":\"v=0\"}\n");

  // A refusal changes nothing; it goes to the newcomer only.
  host.Send(R"({"type":"auth_fail","reason":"PIN errato","pending":true})");
  EXPECT_EQ(second.Read(), "{\"type\":\"auth_fail\",\"reason\":\"PIN errato\",\"pending\":true}\n");
  host.Send(R"({"type":"answer","sdp":"a"})");
  EXPECT_EQ(first.Read(), "{\"type\":\"answer\",\"sdp\":\"a\"}\n");

  // Admission: the old viewer is closed, the newcomer is the room's viewer from now on.
  host.Send(R"({"type":"auth_ok","pending":true})");
  EXPECT_EQ(second.Read(), "{\"type\":\"auth_ok\",\"pending\":true}\n");
  EXPECT_TRUE(first.ClosedByServer());
  second.Send(R"({"type":"offer","sdp":"v=1"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"offer\",\"sdp\":\"v=1\"}\n");  // no "peer_left" before it
  host.Send(R"({"type":"answer","sdp":"b"})");
  EXPECT_EQ(second.Read(), "{\"type\":\"answer\",\"sdp\":\"b\"}\n");
}

TEST_F(RelayRules, WaitingViewersWhenTheCurrentOneLeavesOrAnotherComes) {
  start();
  WSTestClient host, first, second, third;
  pair(host, first, "127.0.0.3");
  ASSERT_TRUE(second.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.4"));
  EXPECT_EQ(second.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_THAT(host.Read().value_or(""), HasSubstr("\"pending\":true"));
  // A newer newcomer replaces the older one, which nobody admitted.
  ASSERT_TRUE(third.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.5"));
  EXPECT_EQ(third.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(
      host.Read(),
      "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"pending\":true,\"addr\":\"127.0.0.5\"}\n");
  EXPECT_TRUE(second.ClosedByServer());

  // The current viewer goes: the host hears it, then meets the waiting one as a plain arrival.
  first.Abort();
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_left\",\"peer\":\"viewer\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.5\"}\n");
  third.Send(R"({"type":"auth","proof":"p"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"auth\",\"proof\":\"p\"}\n");
}

// Joins of a code that has a host are limited per address as well: a stranger cannot disturb
// a host's session again and again.
TEST_F(RelayRules, JoinsOfACodeWithAHostAreRateLimited) {
  Limits limits = strict();
  limits.HostJoinBurst = 3;
  limits.HostJoinInterval = std::chrono::hours(1);
  start(limits);
  WSTestClient host, first;
  pair(host, first, "127.0.0.3");
  for (int i = 0; i < 3; ++i) {
    WSTestClient v;
    ASSERT_TRUE(v.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.4"));
  }
  EXPECT_EQ(UpgradeRequest(port_, ws(kCode, "viewer"), {}, "127.0.0.4").result_int(), 429);
  EXPECT_TRUE(alive(first));
  WSTestClient other;
  EXPECT_TRUE(other.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.5"));
}

TEST_F(RelayRules, ACodeBelongsToTheFirstHostKeyAcrossRestarts) {
  start();
  {
    WSTestClient owner;
    ASSERT_TRUE(owner.Connect(port_, ws(kCode, "host"), {{kKeyHeader, "owner-key"}}, "127.0.0.2"));
    ASSERT_TRUE(alive(owner));
  }
  start();  // a new process reads the bindings back
  struct Case {
    std::map<std::string, std::string> headers;
    std::string from;
    unsigned status;
  } refused[] = {
      {{}, "127.0.0.9", 403},                            // no key while the code is bound
      {{{kKeyHeader, "squatter"}}, "127.0.0.9", 403},    // another key
      {{{kKeyHeader, "owner-key0"}}, "127.0.0.2", 403},  // a near miss, from the owner's address
  };
  for (const auto& c : refused) {
    auto res = UpgradeRequest(port_, ws(kCode, "host"), c.headers, c.from);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), "Codice host registrato da un altro host\n");
  }
  // The owner takes its slot at once from a new address, while the old connection still seems
  // open; the viewer meets the new connection.
  WSTestClient owner, viewer, moved;
  ASSERT_TRUE(owner.Connect(port_, ws(kCode, "host"), {{kKeyHeader, "owner-key"}}, "127.0.0.2"));
  ASSERT_TRUE(alive(owner));
  ASSERT_TRUE(viewer.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.3"));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_THAT(owner.Read().value_or(""), HasSubstr("peer_joined"));
  ASSERT_TRUE(moved.Connect(port_, ws(kCode, "host"), {{kKeyHeader, "owner-key"}}, "127.0.0.7"));
  EXPECT_EQ(moved.Read(), "{\"type\":\"peer_ready\",\"peer\":\"viewer\",\"addr\":\"127.0.0.3\"}\n");
  EXPECT_TRUE(owner.ClosedByServer());
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_joined\",\"peer\":\"host\"}\n");

  // A host without a key still works on a code nobody bound.
  WSTestClient plain;
  ASSERT_TRUE(plain.Connect(port_, ws("271828182", "host"), {}, "127.0.0.8"));
  EXPECT_TRUE(alive(plain));
  const std::string metrics = HTTPRequest(port_, verb::get, "/metrics").body();
  EXPECT_THAT(metrics, HasSubstr("tessaran_relay_refusals_total{reason=\"code_bound\"} 3\n"));
  EXPECT_THAT(metrics, HasSubstr("tessaran_relay_hosts 2\n"));
}

// coturn's shared-secret scheme: user "expiry:code", password base64(HMAC-SHA1(secret, user)).
TEST_F(RelayRules, TurnCredentialsComeFirstAndFollowCoturnsFormula) {
  TurnSettings turn;
  turn.Secret = "coturn-secret";
  turn.TTL = std::chrono::seconds(86400);
  turn.URLs = {"turn:relay.test:3478?transport=udp", "turn:relay.test:443?transport=tcp",
               "turns:relay.test:443?transport=tcp"};
  // Known vector: printf 1700086400:123456789 | openssl dgst -sha1 -hmac coturn-secret -binary
  // | base64
  EXPECT_EQ(
      IceServersMessage(turn, "123456789", 1700000000),
      "{\"type\":\"ice_servers\",\"iceServers\":[{\"urls\":[\"stun:relay.test:3478\","
      "\"stun:relay.test:443\"]},{\"urls\":[\"turn:relay.test:3478?transport=udp\","
      "\"turn:relay.test:443?transport=tcp\",\"turns:relay.test:443?transport=tcp\"],"
      "\"username\":\"1700086400:123456789\",\"credential\":\"DmauoyqCBxWxWmKB/lC0Vy8EjMc=\"}]}"
      "\n");
  for (const char* bad : {"stun:relay.test", "turn:", "http://relay.test"}) {
    EXPECT_TRUE(CheckTurnURL(bad)) << bad;
  }

  RelaySettings relay;
  relay.Turn = turn;
  start(strict(), relay);
  WSTestClient host, viewer;
  const auto turnFirst = [](WSTestClient& c) {
    const std::string first = c.Read().value_or("");
    EXPECT_THAT(first, HasSubstr("{\"type\":\"ice_servers\",\"iceServers\":["));
    EXPECT_THAT(first, HasSubstr(":314159265\",\"credential\":\""));
  };
  ASSERT_TRUE(host.Connect(port_, ws(kCode, "host"), {}, "127.0.0.2"));
  turnFirst(host);
  // The credentials go out before the host takes its room: the answered ping says it has.
  ASSERT_TRUE(alive(host));
  ASSERT_TRUE(viewer.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.3"));
  turnFirst(viewer);
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
}

// A viewer whose session runs has nothing to signal: answering pings keeps it; a client that
// neither talks nor answers is closed (SilentClientsAreClosed).
TEST_F(RelayRules, AClientThatAnswersPingsStaysWithoutSendingMessages) {
  // The server pings after half of PingTimeout without traffic, so a pong comes about every
  // PingTimeout / 2: the idle limit leaves a full second beyond that for a busy machine to answer,
  // and the wait spans two idle limits, long enough to close a client whose pongs did not count.
  Limits limits = strict();
  limits.PingTimeout = testtime::Scaled(std::chrono::milliseconds(1000));
  limits.IdleTimeout = limits.PingTimeout / 2 + testtime::Scaled(std::chrono::milliseconds(1000));
  start(limits);
  WSTestClient viewer;
  ASSERT_TRUE(viewer.Connect(port_, ws(kCode, "viewer"), {}, "127.0.0.3"));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"host_offline\"}\n");
  // Reading answers the server's pings; nobody sends it anything meanwhile, so the wait ends
  // only by the server closing the connection or by the time limit.
  EXPECT_FALSE(viewer.ClosedByServer(2 * limits.IdleTimeout));
  EXPECT_THAT(HTTPRequest(port_, verb::get, "/metrics").body(),
              HasSubstr("tessaran_relay_refusals_total{reason=\"idle\"} 0\n"));
}

// Behind a trusted reverse proxy the client's own address counts: in the notices and in the
// join limits. Anyone else's X-Forwarded-For is ignored.
TEST_F(RelayRules, ForwardedAddressesOnlyFromTrustedProxies) {
  Limits limits = strict();
  limits.EmptyJoinBurst = 1;
  limits.EmptyJoinInterval = std::chrono::hours(1);
  RelaySettings relay;
  relay.TrustedProxies = {"127.0.0.10"};
  start(limits, relay);
  WSTestClient host, viewer, spoofer;
  ASSERT_TRUE(
      host.Connect(port_, ws(kCode, "host"), {{"X-Forwarded-For", "198.51.100.1"}}, "127.0.0.10"));
  ASSERT_TRUE(alive(host));
  ASSERT_TRUE(viewer.Connect(port_, ws(kCode, "viewer"),
                             {{"X-Forwarded-For", "203.0.113.9, 198.51.100.7, 127.0.0.10"}},
                             "127.0.0.10"));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(),
            "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"198.51.100.7\"}\n");
  // The proxy's other clients have allowances of their own.
  EXPECT_EQ(UpgradeRequest(port_, ws("100000002", "viewer"), {{"X-Forwarded-For", "198.51.100.1"}},
                           "127.0.0.10")
                .result_int(),
            429);
  ASSERT_TRUE(spoofer.Connect(port_, ws("100000003", "viewer"),
                              {{"X-Forwarded-For", "198.51.100.8"}}, "127.0.0.10"));
  // A header from a client that is not a proxy names nobody.
  WSTestClient direct;
  ASSERT_TRUE(
      direct.Connect(port_, ws(kCode, "viewer"), {{"X-Forwarded-For", "192.0.2.1"}}, "127.0.0.11"));
  EXPECT_EQ(
      host.Read(),
      "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"pending\":true,\"addr\":\"127.0.0.11\"}\n");
}

// 17 addresses that each hold every idle connection they may cannot fill the server: a fresh
// address is still served, idle connections near the cap are closed sooner, and loopback has a
// cap of its own.
TEST_F(RelayRules, AHandfulOfAddressesCannotFillTheServer) {
  Limits limits = strict();
  limits.MaxConnections = 256;
  limits.MaxConnectionsPerAddress = 16;
  Error err;
  relay_ = NewRelayServer((dir_ / "web").string(), limits, {}, err);
  HTTPSettings http;
  http.BusyRequestTimeout = std::chrono::seconds(1);
  server_ = std::make_unique<HTTPServer>("127.0.0.1:0", relay_, http);
  ASSERT_FALSE(server_->ListenAndServe());
  port_ = server_->Port();

  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (int a = 2; a < 19; ++a) {
    for (int i = 0; i < 16; ++i) {
      auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
      boost::beast::error_code ec;
      wstest::ConnectFrom(*s, "127.0.0." + std::to_string(a), port_, ec);
      ASSERT_FALSE(ec);
      held.push_back(std::move(s));
    }
  }
  // The refused ones were closed without a word; a fresh address still gets its answers.
  EXPECT_EQ(HTTPRequest(port_, verb::get, "/healthz", {}, "127.0.0.30").result_int(), 200);
  const std::string metrics = HTTPRequest(port_, verb::get, "/metrics", {}, "127.0.0.31").body();
  EXPECT_THAT(metrics, ::testing::ContainsRegex("reason=\"connections\"\\} [1-9]"));

  // Near the cap, a connection that sends nothing is closed after the short limit.
  auto& last = *held.back();
  char byte;
  boost::beast::error_code ec;
  ASSERT_TRUE(testtime::WaitUntil(
      [&] {
        last.read_some(boost::asio::buffer(&byte, 1), ec);
        return static_cast<bool>(ec);
      },
      std::chrono::seconds(10)));
}

TEST_F(RelayRules, LoopbackHasACapOfItsOwn) {
  Limits limits;
  limits.MaxLoopbackConnections = 4;
  start(limits);
  std::vector<std::unique_ptr<WSTestClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<WSTestClient>());
    ASSERT_TRUE(held.back()->Connect(port_, ws(std::to_string(100000010 + i), "viewer")));
  }
  EXPECT_THROW(HTTPRequest(port_, verb::get, "/healthz"), std::exception);
}

}  // namespace
}  // namespace tessaran::signaling
