// The local server against clients that do not play by the rules: a real server on loopback,
// real WebSocket clients, and several "machines" played by the loopback addresses 127.0.0.x.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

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

constexpr char kOwnCode[] = "123456789";
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

class HostileClients : public ::testing::Test {
 protected:
  // Loopback counts as other machines here unless a test says otherwise.
  void start(Limits limits = strict()) {
    server_.reset();
    web_ = fs::temp_directory_path() / ("tessaran-hostile-" + std::to_string(::getpid()));
    fs::create_directories(web_);
    std::ofstream(web_ / "index.html") << "viewer";
    local_ = NewLocalServer(web_.string(), kOwnCode, true, "libx264", 1920, 1080, 60, limits, kKey);
    server_ = std::make_unique<HTTPServer>("127.0.0.1:0", local_);
    ASSERT_FALSE(server_->ListenAndServe());
    port_ = server_->Port();
  }
  static Limits strict() {
    Limits l;
    l.ExemptLoopback = false;
    return l;
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(web_);
  }

  static std::string ws(const std::string& code, const std::string& role) {
    return "/ws?code=" + code + "&role=" + role;
  }
  // True when the client is in its room and its connection works.
  static bool alive(WSTestClient& c) {
    c.Send(R"({"type":"ping"})");
    return c.Read() == "{\"type\":\"pong\"}\n";
  }

  fs::path web_;
  std::shared_ptr<LocalServer> local_;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HostileClients, OneHostileMessageCannotTakeTheServerDown) {
  start();
  WSTestClient host, viewer;
  ASSERT_TRUE(host.Connect(port_, ws("100000001", "host")));
  ASSERT_TRUE(alive(host));
  ASSERT_TRUE(viewer.Connect(port_, ws("100000001", "viewer")));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");

  // Deep nesting, alone or as the raw candidate: dropped, the connection stays.
  viewer.Send(std::string(200 * 1024, '['));
  viewer.Send(R"({"type":"ice","candidate":)" + std::string(200 * 1024, '[') + "}");
  EXPECT_TRUE(alive(viewer));

  // Bytes that are not UTF-8 inside the raw candidate, sent in a binary frame: the host
  // receives a valid text message (its reader would refuse anything else).
  viewer.Send(
      "{\"type\":\"ice\",\"candidate\":{\"candidate\":\"a\xff\xfe"
      "b\"}}",
      true);
  EXPECT_EQ(host.Read(),
            "{\"type\":\"ice\",\"candidate\":{\"candidate\":\"a\xef\xbf\xbd\xef\xbf\xbd"
            "b\"}}\n");
  EXPECT_TRUE(alive(host));
}

TEST_F(HostileClients, HostHeaderMustNameThisMachine) {
  start();
  const std::string port = std::to_string(port_);
  std::string own = boost::asio::ip::host_name();
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"192.168.1.50:" + port, 200},
      {"[::1]:" + port, 200},
      {"LocalHost:" + port, 200},
      {"localhost.", 200},
      {own + ":" + port, 200},
      {own + ".local", 200},
      // A page of another site whose name now points here (DNS rebinding).
      {"evil.example:" + port, 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example:" + port, 403},
      {"[::1]evil", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HTTPRequest(port_, verb::get, "/api/info", {{"Host", c.host}}).result_int(),
              c.status);
  }
  // The WebSocket too, where the Origin of such a page matches its Host.
  auto res =
      UpgradeRequest(port_, ws("100000001", "viewer"),
                     {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}});
  EXPECT_EQ(res.result_int(), 403);
}

TEST_F(HostileClients, OwnCodeHostSlotNeedsTheKey) {
  start();
  const std::string key = protocol::kHostKeyHeader.data();
  for (const auto& headers : std::vector<std::map<std::string, std::string>>{
           {}, {{key, "wrong"}}, {{key, std::string(kKey) + "0"}}, {{key, ""}}}) {
    EXPECT_EQ(UpgradeRequest(port_, ws(kOwnCode, "host"), headers).result_int(), 403);
  }

  WSTestClient agent, viewer;
  ASSERT_TRUE(agent.Connect(port_, ws(kOwnCode, "host"), {{key, kKey}}));
  ASSERT_TRUE(alive(agent));
  ASSERT_TRUE(viewer.Connect(port_, ws("123-456-789", "viewer"), {}, "127.0.0.2"));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(agent.Read(),
            "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.2\"}\n");

  // An intruder without the key, even from the same address, gets nothing.
  WSTestClient intruder;
  EXPECT_FALSE(intruder.Connect(port_, ws(kOwnCode, "host")));
  EXPECT_EQ(UpgradeRequest(port_, ws(kOwnCode, "host")).result_int(), 403);
  viewer.Send(R"({"type":"auth","pin":"1234"})");
  EXPECT_EQ(agent.Read(), "{\"type\":\"auth\",\"pin\":\"1234\"}\n");

  // The agent itself may come back while its old connection still seems open.
  WSTestClient agent2;
  ASSERT_TRUE(agent2.Connect(port_, ws(kOwnCode, "host"), {{key, kKey}}));
  EXPECT_EQ(agent2.Read(),
            "{\"type\":\"peer_ready\",\"peer\":\"viewer\",\"addr\":\"127.0.0.2\"}\n");
  EXPECT_TRUE(agent.ClosedByServer());
}

TEST_F(HostileClients, OtherCodesKeepTheirLiveHost) {
  Limits limits = strict();
  limits.PingTimeout = std::chrono::milliseconds(1000);
  start(limits);
  WSTestClient host, viewer, intruder;
  ASSERT_TRUE(host.Connect(port_, ws("100000001", "host"), {}, "127.0.0.2"));
  ASSERT_TRUE(alive(host));
  ASSERT_TRUE(viewer.Connect(port_, ws("100000001", "viewer"), {}, "127.0.0.3"));
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.3\"}\n");

  EXPECT_FALSE(intruder.Connect(port_, ws("100000001", "host"), {}, "127.0.0.4"));
  EXPECT_EQ(UpgradeRequest(port_, ws("100000001", "host"), {}, "127.0.0.4").result_int(), 403);
  viewer.Send(R"({"type":"auth","pin":"1"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"auth\",\"pin\":\"1\"}\n");

  // The same machine may replace its own connection.
  WSTestClient again;
  ASSERT_TRUE(again.Connect(port_, ws("100000001", "host"), {}, "127.0.0.2"));
  EXPECT_EQ(again.Read(), "{\"type\":\"peer_ready\",\"peer\":\"viewer\",\"addr\":\"127.0.0.3\"}\n");
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_joined\",\"peer\":\"host\"}\n");

  // A host that stops answering WebSocket pings is dropped, and then the slot is free.
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_left\",\"peer\":\"host\"}\n");
  WSTestClient newcomer;
  ASSERT_TRUE(newcomer.Connect(port_, ws("100000001", "host"), {}, "127.0.0.4"));
}

TEST_F(HostileClients, ConnectionsAreBoundedPerAddressAndInAll) {
  Limits limits = strict();
  limits.MaxConnectionsPerAddress = 3;
  limits.BusyConnectionsPerAddress = 3;  // the rule near the cap has a test of its own
  limits.MaxConnections = 5;
  start(limits);
  // An accepted connection is answered; a refused one is closed without a word.
  auto answered = [&](const std::string& from) {
    try {
      return HTTPRequest(port_, verb::get, "/health", {}, from).result_int() == 200;
    } catch (const std::exception&) {
      return false;
    }
  };
  // A closed connection gives its place back a moment later, once the server has seen it go.
  auto eventually = [](auto f) { return testtime::WaitUntil(f, std::chrono::seconds(10)); };
  std::vector<std::unique_ptr<WSTestClient>> held;
  auto hold = [&](const std::string& from) {
    held.push_back(std::make_unique<WSTestClient>());
    return held.back()->Connect(port_, ws(std::to_string(100000010 + held.size()), "viewer"), {},
                                from) &&
           held.back()->Read() == "{\"type\":\"host_offline\"}\n";
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hold("127.0.0.2"));
  EXPECT_FALSE(answered("127.0.0.2"));
  EXPECT_TRUE(answered("127.0.0.3"));
  ASSERT_TRUE(eventually([&] { return hold("127.0.0.3"); }));
  ASSERT_TRUE(eventually([&] { return hold("127.0.0.4"); }));
  EXPECT_FALSE(answered("127.0.0.5"));  // five open in all

  // A place comes back when its connection ends.
  held.front()->Abort();
  EXPECT_TRUE(eventually([&] { return answered("127.0.0.2"); }));

  // Loopback, where the host's own agent connects from, is exempt by default.
  limits.ExemptLoopback = true;
  start(limits);
  held.clear();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(hold("127.0.0.2"));
  EXPECT_TRUE(answered("127.0.0.2"));
}

TEST_F(HostileClients, ScanningCodesIsRateLimitedPerAddress) {
  Limits limits = strict();
  limits.EmptyJoinBurst = 3;
  limits.EmptyJoinInterval = std::chrono::hours(1);
  start(limits);
  WSTestClient host;
  ASSERT_TRUE(host.Connect(port_, ws("555555555", "host"), {}, "127.0.0.9"));
  ASSERT_TRUE(alive(host));

  // Codes with a host draw on an allowance of their own.
  for (int i = 0; i < 5; ++i) {
    WSTestClient v;
    ASSERT_TRUE(v.Connect(port_, ws("555555555", "viewer"), {}, "127.0.0.2"));
    EXPECT_EQ(v.Read(), "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  }
  for (int i = 0; i < 3; ++i) {
    WSTestClient v;
    ASSERT_TRUE(v.Connect(port_, ws(std::to_string(200000000 + i), "viewer"), {}, "127.0.0.2"));
    EXPECT_EQ(v.Read(), "{\"type\":\"host_offline\"}\n");
  }
  // Out of allowance: every join from that address is refused, so a refusal tells nothing.
  for (const std::string code : {"200000009", "555555555"}) {
    for (const char* role : {"viewer", "host"}) {
      SCOPED_TRACE(code + role);
      auto res = UpgradeRequest(port_, ws(code, role), {}, "127.0.0.2");
      EXPECT_EQ(res.result_int(), 429);
      EXPECT_FALSE(res[tessaran::wstest::http::field::retry_after].empty());
    }
  }
  // Other addresses are not affected.
  WSTestClient other;
  ASSERT_TRUE(other.Connect(port_, ws("200000009", "viewer"), {}, "127.0.0.3"));
  EXPECT_EQ(other.Read(), "{\"type\":\"host_offline\"}\n");
}

TEST_F(HostileClients, SilentClientsAreClosed) {
  // The idle limit, the talker's pace and the time watched all grow with the time scale, so
  // that a slow machine keeps their proportions.
  const auto idle = testtime::Scaled(std::chrono::milliseconds(800));
  Limits limits = strict();
  limits.IdleTimeout = idle;
  start(limits);
  WSTestClient silent, talker;
  ASSERT_TRUE(silent.Connect(port_, ws("100000001", "viewer")));
  ASSERT_TRUE(talker.Connect(port_, ws("100000002", "viewer")));
  EXPECT_EQ(silent.Read(), "{\"type\":\"host_offline\"}\n");
  EXPECT_EQ(talker.Read(), "{\"type\":\"host_offline\"}\n");
  // The talker pings more often than the limit; the silent one sends nothing.
  const auto until = std::chrono::steady_clock::now() + 2 * idle;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(alive(talker));
    std::this_thread::sleep_for(idle / 4);
  }
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(alive(talker));
}

}  // namespace
}  // namespace tessaran::signaling
