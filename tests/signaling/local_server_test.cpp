#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core.h"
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
using ::testing::Not;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(Limits limits, bool pin = false) {
    server_.reset();
    root_ = fs::temp_directory_path() /
            ("tessaran-sig-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    web_ = root_ / "web";
    writeFile(web_ / "index.html", "<!doctype html><title>viewer</title>");
    writeFile(web_ / "app.js", "export {};");
    writeFile(web_ / "sub" / "<b>&amp.txt", "x");
    writeFile(web_ / "page" / "index.html", "page");
    writeFile(root_ / "secret.txt", "TOPSECRET");
    fs::create_symlink(root_ / "secret.txt", web_ / "leak.txt");
    fs::create_directory_symlink(root_, web_ / "up");
    fs::create_symlink(web_ / "app.js", web_ / "alias.js");
    // A sibling whose name begins with the web folder's, and a folder whose index leads out.
    writeFile(root_ / "web-private" / "key.txt", "TOPSECRET");
    fs::create_directory_symlink(root_ / "web-private", web_ / "sibling");
    fs::create_directories(web_ / "out-index");
    fs::create_symlink(root_ / "secret.txt", web_ / "out-index" / "index.html");
    local_ = NewLocalServer(web_.string(), "123456789", pin, "libx264", 1920, 1080, 60, limits);
    server_ = std::make_unique<HTTPServer>("127.0.0.1:0", local_);
    ASSERT_FALSE(server_->ListenAndServe());
    port_ = server_->Port();
  }

  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  std::string wsTarget(const std::string& code, const std::string& role) {
    return "/ws?code=" + code + "&role=" + role;
  }

  // Joins and checks the first message the server announces (if any is expected).
  void join(WSTestClient& c, const std::string& code, const std::string& role,
            const std::string& expectFirst = "") {
    ASSERT_TRUE(c.Connect(port_, wsTarget(code, role)));
    if (!expectFirst.empty()) {
      EXPECT_EQ(c.Read(), expectFirst);
    } else {
      // Nothing is announced to the first of a room: a ping round trip shows that the server
      // has placed the client in its room before the test goes on.
      c.Send(R"({"type":"ping"})");
      EXPECT_EQ(c.Read(), "{\"type\":\"pong\"}\n");
    }
  }

  fs::path root_, web_;
  std::shared_ptr<LocalServer> local_;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(LocalServerTest, StatusAnswers) {
  auto health = HTTPRequest(port_, verb::get, "/health");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health[tessaran::wstest::http::field::content_type], "application/json");
  EXPECT_EQ(health.body(), "{\"ok\":true,\"service\":\"tessaran-local-signaling\"}\n");

  auto info = HTTPRequest(port_, verb::post, "/api/info?x=1");
  EXPECT_EQ(info.result_int(), 200);
  EXPECT_EQ(info[tessaran::wstest::http::field::content_type], "application/json");
  EXPECT_EQ(info.body(),
            "{\"encoder\":\"libx264\",\"fps\":60,\"height\":1080,\"mode\":\"local\","
            "\"pinRequired\":false,\"width\":1920}\n");

  start({}, true);
  EXPECT_THAT(HTTPRequest(port_, verb::get, "/api/info").body(), HasSubstr("\"pinRequired\":true"));
}

TEST_F(LocalServerTest, StaticFiles) {
  auto index = HTTPRequest(port_, verb::get, "/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_EQ(index.body(), "<!doctype html><title>viewer</title>");
  EXPECT_EQ(index[tessaran::wstest::http::field::content_type], "text/html; charset=utf-8");

  auto js = HTTPRequest(port_, verb::get, "/app.js?v=2");
  EXPECT_EQ(js.body(), "export {};");
  EXPECT_EQ(js[tessaran::wstest::http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(HTTPRequest(port_, verb::get, "/alias.js").body(), "export {};");  // link inside

  auto head = HTTPRequest(port_, verb::head, "/app.js");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[tessaran::wstest::http::field::content_length], "10");
  EXPECT_EQ(head.body(), "");

  EXPECT_EQ(HTTPRequest(port_, verb::get, "/missing.html").result_int(), 404);

  auto redirect = HTTPRequest(port_, verb::get, "/page");
  EXPECT_EQ(redirect.result_int(), 301);
  EXPECT_EQ(redirect[tessaran::wstest::http::field::location], "page/");
  EXPECT_EQ(HTTPRequest(port_, verb::get, "/page/").body(), "page");
  EXPECT_EQ(HTTPRequest(port_, verb::get, "/sub/%3Cb%3E&amp.txt").body(), "x");
}

TEST_F(LocalServerTest, NoDotfilesAndNoListings) {
  writeFile(web_ / ".env", "SECRET=1");
  writeFile(web_ / ".git" / "config", "[core]");
  writeFile(web_ / "sub" / ".hidden.js", "x");
  for (const char* target : {"/.env", "/.git/config", "/.git/", "/sub/.hidden.js", "/%2Eenv",
                             "/sub/./.hidden.js", "/sub/", "/sub", "/up/web/.env"}) {
    SCOPED_TRACE(target);
    auto res = HTTPRequest(port_, verb::get, target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_THAT(res.body(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(res.body(), Not(HasSubstr("hidden")));
  }
}

TEST_F(LocalServerTest, NothingOutsideTheWebDirectory) {
  const std::string targets[] = {
      "/../secret.txt",
      "/../../../../etc/passwd",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/etc/passwd",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/sub/..%5c..%5csecret.txt",
      "/sub\\..\\..\\secret.txt",
      "/..\\secret.txt",
      "//etc/passwd",
      "/index.html%00.js",
      "/leak.txt",
      "/up/secret.txt",
      "/up/",
      "/sibling/key.txt",
      "/sibling/",
      "/up/web-private/key.txt",
      "/C:/Windows/win.ini",
      "http://127.0.0.1/../secret.txt",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto res = HTTPRequest(port_, verb::get, target);
    EXPECT_NE(res.result_int(), 200);
    EXPECT_THAT(res.body(), Not(HasSubstr("TOPSECRET")));
    EXPECT_THAT(res.body(), Not(HasSubstr("root:")));
  }
  // A folder whose index.html leads outside is listed, never served through that index.
  auto outIndex = HTTPRequest(port_, verb::get, "/out-index/");
  EXPECT_THAT(outIndex.body(), Not(HasSubstr("TOPSECRET")));
  EXPECT_THAT(HTTPRequest(port_, verb::get, "/out-index/index.html").result_int(), 404);
}

TEST_F(LocalServerTest, WebSocketRequestChecks) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;  // 0: accepted
  } cases[] = {
      {wsTarget("12", "viewer"), {}, 400},
      {wsTarget("123456789", "Host"), {}, 400},
      {"/ws?code=123456789", {}, 400},
      {wsTarget("1234567890", "host"), {}, 400},
      {wsTarget("123-456-789", "viewer"), {}, 0},
      {wsTarget("123456789", "viewer"), {{"Origin", "http://evil.example"}}, 403},
      {wsTarget("123456789", "viewer"), {{"Origin", "null"}}, 403},
      // Same host, another port (or none): another origin.
      {wsTarget("123456789", "viewer"),
       {{"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}},
       403},
      {wsTarget("123456789", "viewer"), {{"Origin", "http://127.0.0.1"}}, 403},
      {wsTarget("123456789", "viewer"),
       {{"Origin", "HTTP://127.0.0.1:" + std::to_string(port_)}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.status == 0) {
      WSTestClient client;
      EXPECT_TRUE(client.Connect(port_, c.target, c.headers));
      EXPECT_EQ(client.Read(), "{\"type\":\"host_offline\"}\n");
    } else {
      auto res = UpgradeRequest(port_, c.target, c.headers);
      EXPECT_EQ(res.result_int(), c.status);
      if (c.status == 400) {
        EXPECT_EQ(res.body(), "Parametri code o role non validi\n");
      }
    }
  }
  EXPECT_EQ(HTTPRequest(port_, verb::get, wsTarget("123456789", "viewer")).result_int(), 400);
}

TEST_F(LocalServerTest, PairingRelayAndDeparture) {
  WSTestClient viewer, host;
  join(viewer, "123-456-789", "viewer", "{\"type\":\"host_offline\"}\n");
  join(host, "123456789", "host",
       "{\"type\":\"peer_ready\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_joined\",\"peer\":\"host\"}\n");

  // Relayed as sent, fields the relay does not know included (only "pending" is the relay's
  // own), any type relayed, with the writer's escapes.
  viewer.Send(
      R"({"type":"auth","proof":"p","extra":{"a":[1,true]},"sdp":"","Reason":"r<","Pending":true})");
  EXPECT_EQ(host.Read(),
            "{\"type\":\"auth\",\"proof\":\"p\",\"extra\":{\"a\":[1,true]},\"sdp\":\"\","
            "\"Reason\":\"r\\u003c\"}\n");
  host.Send(R"({"type":"custom-thing","candidate":{"candidate":"c","sdpMid":"0"}})", true);
  EXPECT_EQ(viewer.Read(),
            "{\"type\":\"custom-thing\",\"candidate\":{\"candidate\":\"c\",\"sdpMid\":\"0\"}}\n");

  // Pings are answered, never relayed; undecodable messages are dropped.
  viewer.Send("not json");
  viewer.Send(R"({"type":"ping"})");
  EXPECT_EQ(viewer.Read(), "{\"type\":\"pong\"}\n");
  host.Send(R"({"type":"ping"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"pong\"}\n");
  host.Send(R"({"type":"bye"})");
  EXPECT_EQ(viewer.Read(), "{\"type\":\"bye\"}\n");  // nothing came before it

  viewer.Abort();
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_left\",\"peer\":\"viewer\"}\n");

  // Alone again: messages are lost, not queued for the next viewer.
  host.Send(R"({"type":"answer","sdp":"lost"})");
  host.Send(R"({"type":"ping"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"pong\"}\n");
  WSTestClient viewer2;
  join(viewer2, "123456789", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");
  viewer2.Send(R"({"type":"ping"})");
  EXPECT_EQ(viewer2.Read(), "{\"type\":\"pong\"}\n");

  host.Abort();
  EXPECT_EQ(viewer2.Read(), "{\"type\":\"peer_left\",\"peer\":\"host\"}\n");
}

TEST_F(LocalServerTest, ReplacementClosesTheOldClient) {
  WSTestClient host1, viewer;
  join(host1, "111222333", "host");
  join(viewer, "111222333", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host1.Read(),
            "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");

  WSTestClient host2;
  join(host2, "111222333", "host",
       "{\"type\":\"peer_ready\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");
  EXPECT_TRUE(host1.ClosedByServer());
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_joined\",\"peer\":\"host\"}\n");
  viewer.Send(R"({"type":"ping"})");  // no "peer_left" came for the replaced host
  EXPECT_EQ(viewer.Read(), "{\"type\":\"pong\"}\n");

  viewer.Send(R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(host2.Read(), "{\"type\":\"offer\",\"sdp\":\"v=0\"}\n");

  // A lone viewer replaced by another gets "host_offline" again.
  WSTestClient lone1, lone2;
  join(lone1, "999888777", "viewer", "{\"type\":\"host_offline\"}\n");
  join(lone2, "999888777", "viewer", "{\"type\":\"host_offline\"}\n");
  EXPECT_TRUE(lone1.ClosedByServer());
}

TEST_F(LocalServerTest, RoomsAreSeparate) {
  WSTestClient hostA, viewerA, viewerB;
  join(hostA, "100000001", "host");
  join(viewerA, "100000001", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  join(viewerB, "100000002", "viewer", "{\"type\":\"host_offline\"}\n");
  EXPECT_EQ(hostA.Read(),
            "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");
  viewerB.Send(R"({"type":"auth","pin":"x"})");
  viewerA.Send(R"({"type":"auth","pin":"a"})");
  EXPECT_EQ(hostA.Read(), "{\"type\":\"auth\",\"pin\":\"a\"}\n");
}

TEST_F(LocalServerTest, MessageSizeAndRoomLimits) {
  Limits limits;
  limits.MaxRooms = 2;
  start(limits);
  WSTestClient host, viewer;
  join(host, "100000001", "host");
  join(viewer, "100000001", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");

  // Signalling needs a few kilobytes; 256 KiB is the most one message may hold.
  const std::string sdp(250 * 1024, 'a');
  viewer.Send("{\"type\":\"offer\",\"sdp\":\"" + sdp + "\"}");
  EXPECT_EQ(host.Read(), "{\"type\":\"offer\",\"sdp\":\"" + sdp + "\"}\n");
  viewer.Send("{\"type\":\"offer\",\"sdp\":\"" + std::string(257 * 1024, 'a') + "\"}");
  EXPECT_TRUE(viewer.ClosedByServer());
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_left\",\"peer\":\"viewer\"}\n");

  WSTestClient second;
  join(second, "100000002", "host");
  EXPECT_EQ(UpgradeRequest(port_, wsTarget("100000003", "host")).result_int(), 503);
  second.Abort();
  // Once the server has seen that host go, its empty room is forgotten for a new one.
  std::unique_ptr<WSTestClient> fourth;
  ASSERT_TRUE(testtime::WaitUntil(
      [&] {
        fourth = std::make_unique<WSTestClient>();
        return fourth->Connect(port_, wsTarget("100000003", "viewer"));
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(fourth->Read(), "{\"type\":\"host_offline\"}\n");
}

// A client that never reads is cut off once the messages queued for it pass the limit; its
// counterpart hears that it left.
TEST_F(LocalServerTest, AClientThatNeverReadsIsCutOff) {
  Limits limits;
  limits.MaxPendingBytes = 1 << 20;
  start(limits);
  WSTestClient host, viewer;
  join(host, "100000001", "host");
  join(viewer, "100000001", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  // The host reads nothing more: what the socket buffers do not take queues in the server.
  const std::string msg = "{\"type\":\"x\",\"sdp\":\"" + std::string(200 << 10, 'a') + "\"}";
  for (int i = 0; i < 128; i++) viewer.Send(msg);
  EXPECT_EQ(viewer.Read(), "{\"type\":\"peer_left\",\"peer\":\"host\"}\n");
}

TEST_F(LocalServerTest, ShutdownLeavesWebSocketsOpen) {
  WSTestClient host, viewer;
  join(host, "123456789", "host");
  join(viewer, "123456789", "viewer", "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n");
  EXPECT_EQ(host.Read(), "{\"type\":\"peer_joined\",\"peer\":\"viewer\",\"addr\":\"127.0.0.1\"}\n");

  // An idle keep-alive HTTP connection does not hold the shutdown up.
  tessaran::wstest::asio::io_context ioc;
  tessaran::wstest::beast::tcp_stream idle(ioc);
  idle.connect(tessaran::wstest::tcp::endpoint(
      tessaran::wstest::asio::ip::make_address("127.0.0.1"), port_));

  const auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(
      Context::WithTimeout(Context::Background(), testtime::Scaled(std::chrono::seconds(2)))));
  EXPECT_LT(Clock::now() - t0, testtime::Scaled(std::chrono::seconds(1)));

  viewer.Send(R"({"type":"auth","pin":"1"})");
  EXPECT_EQ(host.Read(), "{\"type\":\"auth\",\"pin\":\"1\"}\n");
  WSTestClient late;
  EXPECT_FALSE(late.Connect(port_, wsTarget("123456789", "viewer")) && late.Read());
}

TEST_F(LocalServerTest, ShutdownOnCancelAndPortInUse) {
  HTTPServer other("127.0.0.1:" + std::to_string(port_), local_);
  Error err = other.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("bind"));

  auto trigger = Context::WithCancel(Context::Background());
  server_->ShutdownOnCancel(trigger, std::chrono::seconds(2));
  EXPECT_EQ(HTTPRequest(port_, verb::get, "/health").result_int(), 200);
  trigger->Cancel();
  // The listener goes away soon after.
  EXPECT_TRUE(testtime::WaitUntil(
      [&] {
        try {
          HTTPRequest(port_, verb::get, "/health");
          return false;
        } catch (const std::exception&) {
          return true;
        }
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tessaran::signaling
