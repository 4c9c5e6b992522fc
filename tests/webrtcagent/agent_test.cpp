// The host agent against real servers on loopback: the local server for registration and
// admission, and small scripted services for keep-alive, bad messages, time-outs, TLS and proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core.h"
#include "input.h"
#include "local_server.h"
#include "log_capture.h"
#include "scripted_service.h"
#include "signal_conn.h"
#include "signaling.h"
#include "test_time.h"
#include "webrtcagent.h"
#include "ws_test_client.h"
#include "xvfb.h"

namespace tessaran::webrtcagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using wstest::WSTestClient;
namespace asio = wstest::asio;
namespace beast = wstest::beast;
namespace websocket = wstest::websocket;
namespace http = wstest::http;
namespace ssl = asio::ssl;
using tcp = wstest::tcp;

using logtest::LogCapture;

// The host's next answer, past the PIN challenges it sends on every arrival and after every
// refusal (the viewers of these tests give the PIN itself).
std::optional<std::string> reply(WSTestClient& viewer) {
  for (;;) {
    auto m = viewer.Read();
    if (!m || m->rfind("{\"type\":\"auth_challenge\"", 0) != 0) return m;
  }
}

// The agent's Run on a thread of its own, cancelled and joined by the destructor.
// The agent's options and the tests' shorter timings.
struct AgentSetup {
  Options opts;
  TestHooks hooks;
};

class RunningAgent {
 public:
  explicit RunningAgent(const AgentSetup& s)
      : ctx_(Context::WithCancel(Context::Background())), agent_(NewHostAgent(s.opts, s.hooks)) {
    thread_ = std::thread([this] {
      Error err = agent_->Run(ctx_);
      returnedEmpty_ = !err;
      returned_ = true;
    });
  }
  ~RunningAgent() { Stop(); }

  // Cancels and reports how long Run took to return.
  Clock::duration Stop() {
    if (!thread_.joinable()) return {};
    const auto t0 = Clock::now();
    ctx_->Cancel();
    thread_.join();
    return Clock::now() - t0;
  }
  bool ReturnedEmpty() const { return returnedEmpty_; }
  const HostAgent& Agent() const { return *agent_; }

 private:
  ContextPtr ctx_;
  std::shared_ptr<HostAgent> agent_;
  std::thread thread_;
  std::atomic<bool> returned_ = false;
  std::atomic<bool> returnedEmpty_ = false;
};

AgentSetup testSetup(const std::string& url, const std::string& pin = "") {
  AgentSetup s;
  s.opts.SignalingURL = url;
  s.opts.Code = "123456789";
  s.opts.PIN = pin;
  s.opts.FPS = 30;
  s.opts.Bitrate = "8M";
  s.opts.Encoder = "libx264";
  s.hooks.Time.KeepAlive = 200ms;
  s.hooks.Time.ReconnectDelay = 300ms;
  return s;
}

class LocalServerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A real screen size for the host's registration.
    xvfb_ = new testx::Xvfb("1280x720x24");
    if (!xvfb_->Display().empty()) setenv("DISPLAY", xvfb_->Display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override { startServer(0); }

  void startServer(std::uint16_t port) {
    local_ = signaling::NewLocalServer("/nonexistent", "123456789", false, "libx264", 1, 1, 30);
    server_ = std::make_unique<signaling::HTTPServer>("127.0.0.1:" + std::to_string(port), local_);
    ASSERT_FALSE(server_->ListenAndServe());
    port_ = server_->Port();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  // A viewer in the host's room that has seen the host arrive.
  void joinViewer(WSTestClient& viewer) {
    ASSERT_TRUE(viewer.Connect(port_, "/ws?code=123-456-789&role=viewer"));
    auto first = viewer.Read();
    if (first == "{\"type\":\"host_offline\"}\n") first = viewer.Read();
    ASSERT_TRUE(first == "{\"type\":\"peer_ready\",\"peer\":\"host\"}\n" ||
                first == "{\"type\":\"peer_joined\",\"peer\":\"host\"}\n")
        << first.value_or("<none>");
  }

  static testx::Xvfb* xvfb_;
  LogCapture logs_;
  std::shared_ptr<signaling::LocalServer> local_;
  std::unique_ptr<signaling::HTTPServer> server_;
  std::uint16_t port_ = 0;
};
testx::Xvfb* LocalServerFixture::xvfb_ = nullptr;

TEST_F(LocalServerFixture, AdmissionWithPIN) {
  ASSERT_NE(xvfb_->Display(), "") << xvfb_->Error();
  AgentSetup o = testSetup(url(), "1234");
  o.hooks.Time.PINFreeFailures = 10;  // the lockout has a test of its own
  RunningAgent agent(o);
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling con codice 123-456-789"));
  WSTestClient viewer;
  joinViewer(viewer);
  EXPECT_TRUE(logs_.WaitFor("[host] Viewer connesso al signaling, in attesa di autenticazione..."));

  const std::string wrongPIN = "{\"type\":\"auth_fail\",\"reason\":\"PIN non corretto\"}\n";
  for (const char* pin : {"1235", "12345", "1234 ", " 1234"}) {
    SCOPED_TRACE(pin);
    viewer.Send(fmt::format(R"({{"type":"auth","pin":"{}"}})", pin));
    EXPECT_EQ(reply(viewer), wrongPIN);
  }
  EXPECT_EQ(logs_.Count("[host] Tentativo di connessione rifiutato: PIN errato"), 4);

  // No PIN at all asks for one; it is not a wrong guess.
  const std::string needAuth = "{\"type\":\"auth_fail\",\"reason\":\"Autenticazione richiesta\"}\n";
  for (const char* empty : {R"({"type":"auth","pin":""})", R"({"type":"auth"})"}) {
    viewer.Send(empty);
    EXPECT_EQ(reply(viewer), needAuth);
  }
  EXPECT_EQ(logs_.Count("[host] Tentativo di connessione rifiutato: PIN errato"), 4);
  viewer.Send(R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(reply(viewer), needAuth);

  // Remote candidates without a session are ignored silently.
  viewer.Send(
      R"({"type":"ice","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}})");
  viewer.Send(R"({"type":"ping"})");
  EXPECT_EQ(reply(viewer), "{\"type\":\"pong\"}\n");

  const auto size = input::GetScreenSize();
  EXPECT_EQ(size.Width, 1280);
  viewer.Send(R"({"type":"auth","pin":"1234"})");
  EXPECT_EQ(reply(viewer),
            fmt::format("{{\"type\":\"auth_ok\",\"hostName\":{},\"width\":{},\"height\":{},"
                        "\"encoder\":\"libx264\",\"fps\":30}}\n",
                        protocol::QuoteJSON(agent.Agent().HostName()), size.Width, size.Height));
  EXPECT_TRUE(logs_.WaitFor(fmt::format(
      "[host] Viewer autenticato. Avvio negoziazione WebRTC P2P ({}x{} @ 30fps, libx264)...",
      size.Width, size.Height)));
  // A wrong PIN after a good one does not withdraw the admission.
  viewer.Send(R"({"type":"auth","pin":"0000"})");
  EXPECT_EQ(reply(viewer), wrongPIN);

  // The admitted offer is taken (this SDP cannot start a session: "bye" with the reason), and
  // the admission is used up by it.
  viewer.Send(R"({"type":"offer","sdp":"not an sdp"})");
  auto bye = reply(viewer);
  ASSERT_TRUE(bye);
  EXPECT_THAT(*bye, HasSubstr("{\"type\":\"bye\",\"reason\":\""));
  EXPECT_TRUE(logs_.WaitFor("[host] Errore avvio WebRTC: "));
  viewer.Send(R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(reply(viewer), needAuth);

  // A close is logged once, only when there was something to close: a "bye" with nothing,
  // then an admission closed by "bye" and the "peer_left" that follows it.
  const char* closed = "[host] Sessione remota chiusa dal viewer (cattura GPU arrestata).";
  viewer.Send(R"({"type":"bye"})");
  viewer.Send(R"({"type":"auth","pin":"1234"})");
  EXPECT_THAT(reply(viewer).value_or(""), HasSubstr("auth_ok"));
  viewer.Send(R"({"type":"bye"})");
  EXPECT_TRUE(logs_.WaitFor(closed));
  viewer.Abort();
  // A new viewer's arrival is handled after that "peer_left".
  WSTestClient next;
  joinViewer(next);
  EXPECT_TRUE(logs_.WaitFor("[host] Viewer connesso al signaling", 2));
  EXPECT_EQ(logs_.Count(closed), 1);

  EXPECT_LT(agent.Stop(), testtime::Scaled(1s));
  EXPECT_TRUE(agent.ReturnedEmpty());
  EXPECT_THAT(logs_.All(), Not(HasSubstr("1234")));
  EXPECT_EQ(logs_.Count("Signaling disconnesso"), 0);
}

TEST_F(LocalServerFixture, WrongPINsLockAuthForTheHostNotTheConnection) {
  AgentSetup o = testSetup(url(), "1234");
  o.hooks.Time.PINLockBase = 500ms;
  o.hooks.Time.PINLockMax = 1s;
  RunningAgent agent(o);
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
  const std::string wrongPIN = "{\"type\":\"auth_fail\",\"reason\":\"PIN non corretto\"}\n";
  const std::string locked =
      "{\"type\":\"auth_fail\",\"reason\":\"Troppi tentativi con PIN errato: riprova più "
      "tardi (tra 1 s)\"}\n";
  auto auth = [](WSTestClient& v, const char* pin) {
    v.Send(fmt::format(R"({{"type":"auth","pin":"{}"}})", pin));
    return reply(v).value_or("<none>");
  };

  // Two mistakes are free, also across connections; the third locks "auth", even for the
  // right PIN.
  {
    WSTestClient viewer;
    joinViewer(viewer);
    EXPECT_EQ(auth(viewer, "1111"), wrongPIN);
    EXPECT_EQ(auth(viewer, "2222"), wrongPIN);
  }
  // The next viewer comes once the relay has seen this one go: else it would wait beside it.
  const auto gone = Clock::now() + testtime::Scaled(5s);
  while (local_->store->counters.viewers.load() != 0 && Clock::now() < gone) {
    std::this_thread::sleep_for(10ms);
  }
  WSTestClient viewer;
  joinViewer(viewer);
  EXPECT_EQ(auth(viewer, "3333"), wrongPIN);
  EXPECT_TRUE(
      logs_.WaitFor("[host] Troppi tentativi con PIN errato (3) da questo PC (127.0.0.1): "
                    "accesso bloccato per 1 s"));
  EXPECT_EQ(auth(viewer, "1234"), locked);
  EXPECT_EQ(auth(viewer, "4444"), locked);
  EXPECT_EQ(logs_.Count("[host] Tentativo di connessione rifiutato: PIN errato"), 3);

  // Once the lock has passed, the right PIN is admitted and the count starts again.
  std::string reply;
  const auto deadline = Clock::now() + testtime::Scaled(5s);
  while ((reply = auth(viewer, "1234")) == locked && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(reply, HasSubstr("{\"type\":\"auth_ok\""));
  EXPECT_EQ(auth(viewer, "5555"), wrongPIN);
  EXPECT_EQ(auth(viewer, "6666"), wrongPIN);
  EXPECT_THAT(auth(viewer, "1234"), HasSubstr("{\"type\":\"auth_ok\""));
  EXPECT_EQ(logs_.Count("[host] Troppi tentativi con PIN errato"), 1);
  EXPECT_THAT(logs_.All(), Not(HasSubstr("1234")));
}

TEST_F(LocalServerFixture, TheAgentHoldsItsHostSlotWithTheKey) {
  const std::string secret(32, '\x07');
  local_ = signaling::NewLocalServer("/nonexistent", "123456789", false, "libx264", 1, 1, 30, {},
                                     HostKeyProof(secret, "127.0.0.1"));
  server_ = std::make_unique<signaling::HTTPServer>("127.0.0.1:0", local_);
  ASSERT_FALSE(server_->ListenAndServe());
  port_ = server_->Port();

  AgentSetup o = testSetup(url());
  o.opts.HostSecret = secret;
  RunningAgent agent(o);
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
  WSTestClient viewer;
  joinViewer(viewer);
  WSTestClient intruder;
  EXPECT_FALSE(intruder.Connect(port_, "/ws?code=123456789&role=host"));
  viewer.Send(R"({"type":"auth"})");
  auto ok = viewer.Read();
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, HasSubstr("{\"type\":\"auth_ok\""));
  EXPECT_EQ(logs_.Count("Signaling disconnesso"), 0);

  // Another installation is refused, and its log says what the service answered.
  AgentSetup other = testSetup(url());
  other.opts.HostSecret = std::string(32, '\x08');
  RunningAgent squatter(other);
  EXPECT_TRUE(logs_.WaitFor(
      "[host] Signaling disconnesso (websocket handshake: rifiutato dal server (403 Forbidden): "
      "Codice host riservato all'host di questo computer)"));
}

TEST_F(LocalServerFixture, NoPINAdmitsEveryone) {
  RunningAgent agent(testSetup(url()));
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
  WSTestClient viewer;
  joinViewer(viewer);
  viewer.Send(R"({"type":"auth","pin":"whatever"})");
  auto ok = viewer.Read();
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, HasSubstr("{\"type\":\"auth_ok\""));
  viewer.Send(R"({"type":"offer","sdp":"not an sdp"})");
  ok = viewer.Read();
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, HasSubstr("{\"type\":\"bye\""));
  viewer.Send(R"({"type":"offer","sdp":"not an sdp"})");  // no "auth" needed
  ok = viewer.Read();
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, HasSubstr("{\"type\":\"bye\""));
}

TEST_F(LocalServerFixture, ServerGoesAwayAndComesBack) {
  RunningAgent agent(testSetup(url()));
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
  const std::uint16_t port = port_;
  server_.reset();  // closes every connection, the agent's too
  ASSERT_TRUE(logs_.WaitFor("[host] Signaling disconnesso ("));
  // Refused dials are logged once per attempt, a pause apart.
  ASSERT_TRUE(logs_.WaitFor("Riconnessione tra 2s...", 3));
  const auto t0 = Clock::now();
  startServer(port);
  ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling", 2));
  EXPECT_LT(Clock::now() - t0, testtime::Scaled(2s));
  WSTestClient viewer;
  joinViewer(viewer);
  EXPECT_LT(agent.Stop(), testtime::Scaled(1s));
}

TEST_F(LocalServerFixture, CancelWhileConnectedOrPausing) {
  {
    RunningAgent agent(testSetup(url()));
    ASSERT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
    EXPECT_LT(agent.Stop(), testtime::Scaled(500ms));  // the pending read ends at once
    EXPECT_TRUE(agent.ReturnedEmpty());
  }
  EXPECT_EQ(logs_.Count("Signaling disconnesso"), 0);

  AgentSetup o = testSetup("ws://127.0.0.1:1/ws");  // refused
  o.hooks.Time.ReconnectDelay = 60s;
  RunningAgent agent(o);
  ASSERT_TRUE(logs_.WaitFor("[host] Signaling disconnesso ("));
  EXPECT_LT(agent.Stop(), testtime::Scaled(500ms));
  EXPECT_EQ(logs_.Count("Signaling disconnesso"), 1);
}

// ---------------------------------------------------------------------------------------------
// A scripted signalling service (scripted_service.h): the test accepts the agent's connections
// and talks for it.

TEST(AgentScripted, ASilentServiceIsLeftWithinThePongDeadline) {
  LogCapture logs;
  ScriptedService service;
  AgentSetup o = testSetup("ws://127.0.0.1:" + std::to_string(service.Port()) + "/ws");
  o.hooks.Time.KeepAlive = 1h;  // only the WebSocket's own ping frames
  o.hooks.Time.PongTimeout = 600ms;
  RunningAgent agent(o);
  std::string target;
  auto conn = service.Accept(&target);
  ASSERT_TRUE(conn);
  // A service that answers the pings keeps the connection, however quiet it is otherwise.
  EXPECT_TRUE(service.KeepReading(*conn, testtime::Scaled(3s)));
  EXPECT_EQ(logs.Count("Signaling disconnesso"), 0);
  // One that stops answering (a dead route, a relay that hangs) is left and dialled again.
  ASSERT_TRUE(logs.WaitFor(
      "[host] Signaling disconnesso (nessuna risposta dal signaling per 1 s (ping senza pong))"));
  EXPECT_TRUE(service.Accept(&target));
  EXPECT_TRUE(logs.WaitFor("[host] Registrato su signaling con codice 123-456-789", 2));
}

TEST(AgentScripted, TheHostKeyProofGoesWithTheUpgrade) {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  // A known value (HMAC-SHA256 of the relay's name, base64url without padding): the relay
  // computes it the same way.
  EXPECT_EQ(HostKeyProof(secret, "relay.example.org"),
            "e5xW7Hizzt-mA_eSU02K5dtUixInKupEo7mKGaT59Uc");
  EXPECT_EQ(HostKeyProof(secret, "Relay.EXAMPLE.org"), HostKeyProof(secret, "relay.example.org"));
  EXPECT_NE(HostKeyProof(secret, "other.example.org"), HostKeyProof(secret, "relay.example.org"));

  LogCapture logs;
  ScriptedService service;
  AgentSetup o = testSetup("ws://127.0.0.1:" + std::to_string(service.Port()) + "/ws");
  o.opts.HostSecret = secret;
  RunningAgent agent(o);
  std::string target, key;
  ASSERT_TRUE(service.Accept(&target, 20s, &key));
  EXPECT_EQ(key, "quLe755PJXx4pnslTJ-jj_n7Z7SeYOhlJMhgQ2w5K0o");
  EXPECT_THAT(logs.All(), Not(HasSubstr(key)));
}

TEST(AgentScripted, TheRelaysIceServersAreKeptForTheNextSession) {
  LogCapture logs;
  ScriptedService service;
  RunningAgent agent(testSetup("ws://127.0.0.1:" + std::to_string(service.Port()) + "/ws"));
  std::string target;
  auto conn = service.Accept(&target);
  ASSERT_TRUE(conn);
  const std::string list =
      R"([{"urls":["stun:relay.example:3478"]},{"urls":["turn:relay.example:3478?transport=udp",)"
      R"("turns:relay.example:443?transport=tcp"],"username":"1700000000:123456789",)"
      R"("credential":"q/Z+x9=="}])";
  service.Send(*conn, R"({"type":"ice_servers","iceServers":)" + list + "}");
  EXPECT_TRUE(
      logs.WaitFor("[host] Server ICE ricevuti dal relay: 3 URL, usati dalla prossima sessione"));
  // The same list again says nothing; a list beyond the bounds is dropped with a line.
  service.Send(*conn, R"({"type":"ice_servers","iceServers":)" + list + "}");
  std::string tooMany = "[";
  for (int i = 0; i < 17; ++i) tooMany += std::string(i ? "," : "") + R"({"urls":"stun:a"})";
  service.Send(*conn, R"({"type":"ice_servers","iceServers":)" + tooMany + "]}");
  EXPECT_TRUE(logs.WaitFor("[host] Server ICE del relay ignorati: iceServers: più di 16 voci"));
  EXPECT_EQ(logs.Count("Server ICE ricevuti dal relay"), 1);
  EXPECT_THAT(logs.All(), Not(HasSubstr("q/Z+x9==")));
}

TEST(AgentScripted, KeepAliveAndUndecodableMessage) {
  LogCapture logs;
  ScriptedService service;
  RunningAgent agent(testSetup("ws://127.0.0.1:" + std::to_string(service.Port()) + "/ws"));
  std::string target;
  auto conn = service.Accept(&target);
  ASSERT_TRUE(conn);
  EXPECT_EQ(target, "/ws?code=123456789&role=host");
  const auto t0 = Clock::now();
  EXPECT_EQ(service.Read(*conn), "{\"type\":\"ping\"}\n");
  EXPECT_EQ(service.Read(*conn), "{\"type\":\"ping\"}\n");
  const auto twoPings = Clock::now() - t0;
  EXPECT_GE(twoPings, 300ms);
  EXPECT_LT(twoPings, testtime::Scaled(1500ms));

  // Unknown and answer-less types are ignored; a message that is not a SignalMessage ends the
  // connection like a network error, and the agent comes back after the pause.
  service.Send(*conn, R"({"type":"pong"})");
  service.Send(*conn, R"({"type":"something-new","x":1})");
  service.Send(*conn, R"({"type":"auth","width":"wide"})");
  EXPECT_FALSE(service.Read(*conn));
  const auto closed = Clock::now();
  ASSERT_TRUE(logs.WaitFor("[host] Signaling disconnesso ("));
  auto again = service.Accept(&target);
  ASSERT_TRUE(again);
  EXPECT_GE(Clock::now() - closed, 250ms);
  EXPECT_TRUE(logs.WaitFor("[host] Registrato su signaling con codice 123-456-789", 2));
  EXPECT_LT(agent.Stop(), testtime::Scaled(500ms));
}

TEST(AgentScripted, CancelAndTimeOutDuringTheHandshake) {
  LogCapture logs;
  // Takes the upgrade request but never answers: the handshake hangs.
  ScriptedService silent;
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/ws";
  {
    RunningAgent agent(testSetup(url));
    auto held = silent.AcceptWithoutAnswer();
    ASSERT_TRUE(held);
    EXPECT_LT(agent.Stop(), testtime::Scaled(200ms));
    EXPECT_TRUE(agent.ReturnedEmpty());
    EXPECT_EQ(logs.Count("Signaling disconnesso"), 0);
  }
  AgentSetup o = testSetup(url);
  o.hooks.Time.HandshakeTimeout = 300ms;
  RunningAgent agent(o);
  const auto t0 = Clock::now();
  ASSERT_TRUE(logs.WaitFor("[host] Signaling disconnesso ("));
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_THAT(logs.All(), HasSubstr("timeout"));
}

TEST(AgentScripted, EmptyAndMalformedURLsAreRetried) {
  LogCapture logs;
  RunningAgent agent(testSetup(""));
  ASSERT_TRUE(logs.WaitFor("Riconnessione tra 2s...", 2));
  EXPECT_THAT(logs.All(), HasSubstr("malformed ws or wss URL"));
  EXPECT_LT(agent.Stop(), testtime::Scaled(500ms));
}

// Runs a shell command; true when it exits with status 0.
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A "wss://" service on loopback with a certificate made for "localhost" by a CA of the test's
// own: the agent trusts it only when told to, and only under that name.
TEST(AgentScripted, SecureSignalling) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tessaran-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  ASSERT_TRUE(shell(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tessaran-test-ca"
      " -keyout " +
      d + "/ca.key -out " + d +
      "/ca.pem 2>/dev/null &&"
      " openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " +
      d + "/srv.key -out " + d +
      "/srv.csr 2>/dev/null &&"
      " printf 'subjectAltName=DNS:localhost' > " +
      d +
      "/ext &&"
      " openssl x509 -req -in " +
      d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext -out " + d + "/srv.pem 2>/dev/null"));

  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(d + "/srv.pem");
  tls.use_private_key_file(d + "/srv.key", ssl::context::pem);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());

  // Serves TLS WebSocket handshakes until stopped; counts the registrations that completed.
  std::atomic<int> registered = 0;
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
          std::move(sock), tls);
      ws->next_layer().async_handshake(ssl::stream_base::server, [&, ws](beast::error_code e) {
        if (e) return;
        ws->async_accept([&, ws](beast::error_code e2) {
          if (e2) return;
          ++registered;
          auto buf = std::make_shared<beast::flat_buffer>();
          ws->async_read(*buf, [ws, buf](beast::error_code, std::size_t) {});
        });
      });
      acceptNext();
    });
  };
  acceptNext();
  std::thread server([&] { ioc.run(); });

  LogCapture logs;
  AgentSetup o = testSetup("wss://localhost:" + port + "/ws");
  o.opts.CAFile = d + "/ca.pem";
  {
    RunningAgent agent(o);
    EXPECT_TRUE(logs.WaitFor("[host] Registrato su signaling"));
  }
  EXPECT_EQ(registered, 1);

  o.opts.CAFile.clear();  // the system's store does not know the test CA
  {
    RunningAgent agent(o);
    EXPECT_TRUE(logs.WaitFor("[host] Signaling disconnesso ("));
  }
  o.opts.CAFile = d + "/ca.pem";
  o.opts.SignalingURL = "wss://127.0.0.1:" + port + "/ws";  // not the certificate's name
  {
    RunningAgent agent(o);
    EXPECT_TRUE(logs.WaitFor("[host] Signaling disconnesso (", 2));
  }
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(logs.Count("[host] Registrato su signaling"), 1);

  asio::post(ioc, [&] { acceptor.close(); });
  ioc.stop();
  server.join();
  std::filesystem::remove_all(dir);
}

// An HTTP proxy named by the environment carries the connection through CONNECT.
TEST_F(LocalServerFixture, ThroughAnEnvironmentProxy) {
  // The server plays a signalling service known by a name of its own.
  signaling::Limits limits;
  limits.HostNames = {"signal.test"};
  local_ =
      signaling::NewLocalServer("/nonexistent", "123456789", false, "libx264", 1, 1, 30, limits);
  server_ = std::make_unique<signaling::HTTPServer>("127.0.0.1:0", local_);
  ASSERT_FALSE(server_->ListenAndServe());
  port_ = server_->Port();
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string connectTarget;
  tcp::socket client(ioc), upstream(ioc);
  std::thread proxy([&] {
    beast::error_code ec;
    acceptor.accept(client, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    http::read(client, buf, req, ec);
    if (ec) return;
    connectTarget = std::string(req.target());
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return;
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                ec);
    std::thread back([&] {
      char data[4096];
      beast::error_code e;
      for (;;) {
        std::size_t n = upstream.read_some(asio::buffer(data), e);
        if (e || asio::write(client, asio::buffer(data, n), e) == 0) break;
      }
      client.shutdown(tcp::socket::shutdown_both, e);
    });
    char data[4096];
    for (;;) {
      std::size_t n = client.read_some(asio::buffer(data), ec);
      if (ec || asio::write(upstream, asio::buffer(data, n), ec) == 0) break;
    }
    upstream.shutdown(tcp::socket::shutdown_both, ec);
    back.join();
  });

  setenv("HTTP_PROXY",
         ("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  {
    RunningAgent agent(testSetup("ws://signal.test:" + std::to_string(port_) + "/ws"));
    EXPECT_TRUE(logs_.WaitFor("[host] Registrato su signaling"));
    WSTestClient viewer;
    joinViewer(viewer);
  }
  unsetenv("HTTP_PROXY");
  beast::error_code ec;
  client.shutdown(tcp::socket::shutdown_both, ec);
  upstream.shutdown(tcp::socket::shutdown_both, ec);
  acceptor.close(ec);
  proxy.join();
  EXPECT_EQ(connectTarget, "signal.test:" + std::to_string(port_));
}

TEST(SignalURL, ParseAndProxyChoice) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:8787/ws?code=1&role=host", true, false, "127.0.0.1", "8787",
       "/ws?code=1&role=host"},
      {"wss://sig.example.org?code=1", true, true, "sig.example.org", "443", "/?code=1"},
      {"WS://[::1]:9/x", true, false, "::1", "9", "/x"},
      {"http://example.org/ws", false, false, "", "", ""},
      {"ws://user:pw@example.org/ws", false, false, "", "", ""},
      {"ws://:80/ws", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [u, err] = ParseWebSocketURL(c.url);
    EXPECT_EQ(!err, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.TLS, c.tls);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Target, c.target);
  }

  setenv("HTTPS_PROXY", "http://al%40ice:s3cret@proxy.lan:3128", 1);
  setenv("HTTP_PROXY", "proxy.lan", 1);
  setenv("NO_PROXY", "internal.example, .corp.example,10.1.2.3,other.example:9000", 1);
  struct ProxyCase {
    std::string url, host, port;
  } proxies[] = {
      {"wss://sig.example.org/ws", "proxy.lan", "3128"},
      {"ws://sig.example.org/ws", "proxy.lan", "80"},
      {"ws://127.0.0.1:8787/ws", "", ""},
      {"ws://localhost:8787/ws", "", ""},
      {"wss://internal.example/ws", "", ""},
      {"wss://a.internal.example/ws", "", ""},
      {"wss://notinternal.example/ws", "proxy.lan", "3128"},
      {"wss://x.corp.example/ws", "", ""},
      {"ws://10.1.2.3/ws", "", ""},
      {"ws://other.example:9000/ws", "", ""},
      {"ws://other.example:9001/ws", "proxy.lan", "80"},
  };
  for (const auto& c : proxies) {
    SCOPED_TRACE(c.url);
    auto p = ProxyFor(ParseWebSocketURL(c.url).first);
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Port, c.port);
  }
  EXPECT_EQ(ProxyFor(ParseWebSocketURL("wss://sig.example.org/ws").first).Authorization,
            "Basic YWxAaWNlOnMzY3JldA==");  // al@ice:s3cret
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace tessaran::webrtcagent
