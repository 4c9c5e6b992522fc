// Relay nodes sharing their rooms over a NATS bus: three real nats-server processes in a cluster
// on loopback ports, two tessaran-relay programs, and WebSocket clients playing host and viewer
// on different nodes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "bus_connection.h"
#include "test_files.h"
#include "test_time.h"
#include "ws_test_client.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testfiles::ReadFile;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process with its output in a log file; SIGKILL when the test ends.
struct child {
  pid_t pid = -1;
  fs::path log;

  void start(const std::vector<std::string>& argv, const fs::path& logFile) {
    log = logFile;
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // Sends sig and leaves the process be (SIGSTOP: a node that hangs without closing its
  // connections).
  void signal(int sig) {
    if (pid > 0) ::kill(pid, sig);
  }
  void kill(int sig = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool logHas(const std::string& what) const {
    return ReadFile(log).find(what) != std::string::npos;
  }
  ~child() { kill(); }
};

class RelayCluster : public ::testing::Test {
 protected:
  static constexpr int kServers = 3;

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaran-relay-cluster-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>viewer</title>";
    for (int i = 0; i < kServers; ++i) {
      clientPort_[i] = freePort();
      routePort_[i] = freePort();
    }
    for (int i = 0; i < kServers; ++i) startBus(i);
    waitRoutes();
  }
  // Every server has its routes to the two others before a client subscribes.
  void waitRoutes() {
    ASSERT_TRUE(testtime::WaitUntil(
        [&] {
          for (int i = 0; i < kServers; ++i) {
            if (count(ReadFile(bus_[i].log), "Route connection created") < kServers - 1) {
              return false;
            }
          }
          return true;
        },
        // A restarted server's routes wait for the others' next retry, slow on a busy machine.
        30s));
  }
  void TearDown() override {
    for (auto& n : node_) n.kill();
    for (auto& b : bus_) b.kill();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void startBus(int i) {
    std::string routes;
    for (int j = 0; j < kServers; ++j) {
      if (j == i) continue;
      routes += (routes.empty() ? "" : ",") + fmt::format("nats://127.0.0.1:{}", routePort_[j]);
    }
    const fs::path log = dir_ / fmt::format("nats{}.log", i);
    fs::remove(log);
    bus_[i].start({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(clientPort_[i]), "-js",
                   "-sd", (dir_ / fmt::format("js{}", i)).string(), "--server_name",
                   fmt::format("bus{}", i), "--cluster_name", "tessaran-test", "--cluster",
                   fmt::format("nats://127.0.0.1:{}", routePort_[i]), "--routes", routes},
                  log);
  }

  // Both nodes talk first to bus server 0, then to the others in turn. (A host and a viewer
  // whose nodes use different servers and that arrive within the same few milliseconds can
  // miss each other while the servers still pass their subscriptions on: see
  // docs/relay-cluster.md.)
  void startNode(int n, const std::vector<std::string>& extra = {}) {
    std::string servers = fmt::format("nats://127.0.0.1:{}", clientPort_[0]);
    for (int j = 1; j < kServers; ++j) {
      servers += fmt::format(",nats://127.0.0.1:{}", clientPort_[1 + (n + j - 1) % (kServers - 1)]);
    }
    const fs::path log = dir_ / fmt::format("node{}.log", n);
    fs::remove(log);
    const std::string state = (dir_ / fmt::format("state{}", n)).string();
    std::vector<std::string> argv = {TESSARAN_RELAY_PROGRAM,
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-web-dir",
                                     (dir_ / "web").string(),
                                     "-state-dir",
                                     state,
                                     "-nats",
                                     servers,
                                     "-nats-replicas",
                                     std::to_string(kServers)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    node_[n].start(argv, log);
    const std::regex listening("porta ([0-9]+)");
    ASSERT_TRUE(testtime::WaitUntil(
        [&] {
          std::smatch m;
          const std::string text = ReadFile(log);
          if (!std::regex_search(text, m, listening)) return false;
          port_[n] = static_cast<std::uint16_t>(std::stoi(m[1]));
          return true;
        },
        10s));
    // Healthy once the shared buckets are open (the servers elect their JetStream leader
    // first).
    ASSERT_TRUE(testtime::WaitUntil([&] { return healthz(n).result_int() == 200; }, 30s));
  }

  boost::beast::http::response<boost::beast::http::string_body> healthz(int n) {
    return wstest::HTTPRequest(port_[n], boost::beast::http::verb::get, "/healthz");
  }

  // A client of node n; from: the loopback address it plays; key: a host's proof.
  std::unique_ptr<wstest::WSTestClient> join(int n, const std::string& role,
                                             const std::string& code = "123456789",
                                             const std::string& from = "127.0.0.1",
                                             const std::string& key = {}) {
    auto c = std::make_unique<wstest::WSTestClient>();
    std::map<std::string, std::string> headers;
    if (!key.empty()) headers.emplace(kKeyHeader, key);
    if (!c->Connect(port_[n], "/ws?code=" + code + "&role=" + role, headers, from)) return nullptr;
    return c;
  }
  static constexpr char kKeyHeader[] = "X-Tessaran-Host-Key";

  // Node n has taken count hosts into their rooms (a host's handshake ends a moment before).
  void waitHosts(int n, int count) {
    ASSERT_TRUE(testtime::WaitUntil(
        [&] {
          const auto metrics =
              wstest::HTTPRequest(port_[n], boost::beast::http::verb::get, "/metrics");
          return metrics.body().find(fmt::format("tessaran_relay_hosts {}\n", count)) !=
                 std::string::npos;
        },
        10s));
  }

  // A value of node n's /metrics; -1 when it is not there.
  std::int64_t metric(int n, const std::string& name) {
    const auto body =
        wstest::HTTPRequest(port_[n], boost::beast::http::verb::get, "/metrics").body();
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(body.substr(at + name.size() + 2));
  }

  // The next message whose type is not "ice_servers"; empty when none came.
  static std::string next(wstest::WSTestClient& c) {
    for (;;) {
      auto m = c.Read(testtime::Scaled(10s));
      if (!m) return {};
      if (m->find("\"ice_servers\"") == std::string::npos) return *m;
    }
  }

  fs::path dir_;
  std::uint16_t clientPort_[kServers]{}, routePort_[kServers]{};
  child bus_[kServers];
  child node_[2];
  std::uint16_t port_[2]{};
};

TEST_F(RelayCluster, HostAndViewerOnDifferentNodesPairAsOnOne) {
  startNode(0);
  startNode(1);

  // No host anywhere yet.
  auto early = join(1, "viewer");
  ASSERT_TRUE(early);
  EXPECT_THAT(next(*early), HasSubstr("host_offline"));

  auto host = join(0, "host");
  ASSERT_TRUE(host);
  // The waiting viewer meets the host that came later on the other node.
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));
  EXPECT_THAT(next(*early), HasSubstr("\"peer_ready\""));

  // Messages go both ways across the nodes, in order.
  for (int i = 0; i < 100; ++i) early->Send(fmt::format("{{\"type\":\"ice\",\"n\":{}}}", i));
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(next(*host), HasSubstr(fmt::format("\"n\":{}}}", i)));
  }
  host->Send(R"({"type":"answer","sdp":"x"})");
  EXPECT_THAT(next(*early), HasSubstr("\"answer\""));

  // A newcomer on the host's node waits for admission; the running viewer is left alone.
  auto second = join(0, "viewer", "123456789", "127.0.0.2");
  ASSERT_TRUE(second);
  EXPECT_THAT(next(*second), HasSubstr("\"peer_ready\""));
  const std::string pendingJoin = next(*host);
  EXPECT_THAT(pendingJoin, HasSubstr("\"pending\":true"));
  EXPECT_THAT(pendingJoin, HasSubstr("\"addr\":\"127.0.0.2\""));
  second->Send(R"({"type":"auth","proof":"p","pending":false})");
  EXPECT_THAT(next(*host), HasSubstr("\"pending\":true"));

  // Admitted, it takes the old viewer's place.
  host->Send(R"({"type":"auth_ok","pending":true})");
  EXPECT_THAT(next(*second), HasSubstr("\"auth_ok\""));
  EXPECT_TRUE(early->ClosedByServer(testtime::Scaled(10s)));
  second->Send(R"({"type":"offer","sdp":"y"})");
  EXPECT_THAT(next(*host), AllOf(HasSubstr("\"offer\""), Not(HasSubstr("pending"))));

  // The host leaves: its viewer hears it on the other node.
  host.reset();
  EXPECT_THAT(next(*second), HasSubstr("\"peer_left\""));
}

TEST_F(RelayCluster, HostsNodeKilledTheHostPairsAgainThroughTheOther) {
  startNode(0);
  startNode(1);
  auto host = join(0, "host");
  ASSERT_TRUE(host);
  waitHosts(0, 1);
  auto viewer = join(1, "viewer");
  ASSERT_TRUE(viewer);
  EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));

  node_[0].kill();
  // The host reconnects (as it does after its connection drops) to the node that lives.
  host = join(1, "host");
  ASSERT_TRUE(host);
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));
  EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
  viewer->Send(R"({"type":"offer","sdp":"z"})");
  EXPECT_THAT(next(*host), HasSubstr("\"offer\""));
}

// Both nodes lose their server in the middle of a stream of messages each way. What a node
// wrote in that moment, or sent through a server that does not yet know where the other node
// listens now, is lost by the bus: the nodes send it again until the other acknowledges it.
TEST_F(RelayCluster, BusServerKilledMidPairingNothingLostOrReordered) {
  startNode(0);
  startNode(1);
  auto host = join(0, "host");
  ASSERT_TRUE(host);
  waitHosts(0, 1);
  auto viewer = join(1, "viewer");
  ASSERT_TRUE(viewer);
  EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));

  // The server dies while both sides are writing.
  const auto line = [](int i) { return fmt::format("{{\"type\":\"ice\",\"n\":{}}}", i); };
  for (int i = 0; i < 50; ++i) {
    viewer->Send(line(i));
    host->Send(line(i));
  }
  bus_[0].kill();
  for (int i = 50; i < 100; ++i) {
    viewer->Send(line(i));
    host->Send(line(i));
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(next(*host), HasSubstr(fmt::format("\"n\":{}}}", i)));
    ASSERT_THAT(next(*viewer), HasSubstr(fmt::format("\"n\":{}}}", i)));
  }
  EXPECT_EQ(healthz(1).result_int(), 200);
}

// The notices that end a pairing cross the bus in the pairing too: a viewer that leaves and a
// host that leaves around a server's death are heard after everything they wrote, once, and a
// viewer arriving as the nodes move to other servers still meets the room.
TEST_F(RelayCluster, BusServerKilledNoPairingNoticeLostOrReordered) {
  startNode(0);
  startNode(1);
  const std::string leaving = "345678912", closing = "456789123";
  auto host = join(0, "host", leaving);
  auto closingHost = join(0, "host", closing);
  ASSERT_TRUE(host && closingHost);
  waitHosts(0, 2);
  auto viewer = join(1, "viewer", leaving);
  auto closingViewer = join(1, "viewer", closing);
  ASSERT_TRUE(viewer && closingViewer);
  for (auto* c : {viewer.get(), closingViewer.get()}) {
    EXPECT_THAT(next(*c), HasSubstr("\"peer_ready\""));
  }
  for (auto* c : {host.get(), closingHost.get()}) {
    EXPECT_THAT(next(*c), HasSubstr("\"peer_joined\""));
  }

  // In one room the viewer writes and goes, in the other the host; the server dies meanwhile.
  const auto line = [](int i) { return fmt::format("{{\"type\":\"ice\",\"n\":{}}}", i); };
  for (int i = 0; i < 20; ++i) {
    viewer->Send(line(i));
    closingHost->Send(line(i));
  }
  viewer->Abort();
  closingHost->Abort();
  bus_[0].kill();
  for (int i = 0; i < 20; ++i) {
    ASSERT_THAT(next(*host), HasSubstr(fmt::format("\"n\":{}}}", i)));
    ASSERT_THAT(next(*closingViewer), HasSubstr(fmt::format("\"n\":{}}}", i)));
  }
  EXPECT_THAT(next(*host), HasSubstr("\"peer_left\""));
  EXPECT_THAT(next(*closingViewer), HasSubstr("\"peer_left\""));

  // A newcomer is the room's viewer: the room did not keep the one that left.
  std::unique_ptr<wstest::WSTestClient> newcomer;
  ASSERT_TRUE(
      testtime::WaitUntil([&] { return (newcomer = join(1, "viewer", leaving)) != nullptr; }, 10s));
  EXPECT_THAT(next(*newcomer), HasSubstr("\"peer_ready\""));
  const auto joined = next(*host);
  EXPECT_THAT(joined, HasSubstr("\"peer_joined\""));
  EXPECT_THAT(joined, Not(HasSubstr("\"pending\"")));
  // The other host comes back: its viewer's next notice is the new pairing (nothing twice).
  auto back = join(0, "host", closing);
  ASSERT_TRUE(back);
  EXPECT_THAT(next(*closingViewer), HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*back), HasSubstr("\"peer_joined\""));
}

// A node that stops acknowledging (hung) makes the other keep what it sent, up to a bound:
// past it the pairing is closed rather than buffered without end. The viewer's side closes the
// viewer; the room's side drops the viewer, and the host hears it left.
TEST_F(RelayCluster, APairingOverItsUnacknowledgedBoundIsClosed) {
  int round = 0;
  for (const bool hostsNodeHangs : {true, false}) {
    SCOPED_TRACE(hostsNodeHangs ? "host's node hangs" : "viewer's node hangs");
    const std::string code = fmt::format("45678901{}", round++);
    startNode(0);
    startNode(1);
    auto host = join(0, "host", code);
    ASSERT_TRUE(host);
    waitHosts(0, 1);
    auto viewer = join(1, "viewer", code);
    ASSERT_TRUE(viewer);
    EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
    EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));

    // More lines than a pairing keeps unacknowledged.
    node_[hostsNodeHangs ? 0 : 1].signal(SIGSTOP);
    auto& sender = hostsNodeHangs ? *viewer : *host;
    for (int i = 0; i < 1100; ++i) sender.Send(R"({"type":"ice","flood":1})");
    if (hostsNodeHangs) {
      EXPECT_TRUE(viewer->ClosedByServer(testtime::Scaled(10s)));
    } else {
      EXPECT_THAT(next(*host), HasSubstr("\"peer_left\""));
    }
    EXPECT_TRUE(node_[hostsNodeHangs ? 1 : 0].logHas("non conferma"));
    viewer.reset();
    host.reset();
    node_[0].kill();
    node_[1].kill();
  }
}

// The acknowledgements of the pairings between two nodes travel together: each pairing must get
// its own. Lines go in rounds far below the unacknowledged bound, but more in all than it: a
// pairing whose acknowledgements were lost would be closed on the way.
TEST_F(RelayCluster, EveryPairingBetweenTwoNodesHasItsLinesAcknowledged) {
  startNode(0);
  startNode(1);
  constexpr int kRooms = 6;
  std::vector<std::unique_ptr<wstest::WSTestClient>> hosts, viewers;
  for (int r = 0; r < kRooms; ++r) {
    hosts.push_back(join(0, "host", fmt::format("56789012{}", r)));
    ASSERT_TRUE(hosts.back());
  }
  waitHosts(0, kRooms);
  for (int r = 0; r < kRooms; ++r) {
    viewers.push_back(join(1, "viewer", fmt::format("56789012{}", r)));
    ASSERT_TRUE(viewers.back());
    // A viewer's node may not have heard of a room that new yet: it pairs when the room is
    // announced again.
    std::string first = next(*viewers.back());
    if (first.find("\"host_offline\"") != std::string::npos) first = next(*viewers.back());
    EXPECT_THAT(first, HasSubstr("\"peer_ready\""));
    EXPECT_THAT(next(*hosts[r]), HasSubstr("\"peer_joined\""));
  }
  int sent = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 100; ++i, ++sent) {
      for (int r = 0; r < kRooms; ++r) {
        viewers[r]->Send(fmt::format("{{\"type\":\"ice\",\"n\":{}}}", sent));
        hosts[r]->Send(fmt::format("{{\"type\":\"ice\",\"n\":{}}}", sent));
      }
    }
    for (int r = 0; r < kRooms; ++r) {
      for (int n = sent - 100; n < sent; ++n) {
        ASSERT_THAT(next(*hosts[r]), HasSubstr(fmt::format("\"n\":{}}}", n))) << "room " << r;
        ASSERT_THAT(next(*viewers[r]), HasSubstr(fmt::format("\"n\":{}}}", n))) << "room " << r;
      }
    }
  }
  EXPECT_FALSE(node_[0].logHas("non conferma"));
  EXPECT_FALSE(node_[1].logHas("non conferma"));
}

// A node whose peer hangs keeps what it sent until it is acknowledged, but not more than its
// cap in all: the pairing that holds the most is ended, the others carry on intact.
TEST_F(RelayCluster, ANodesUnacknowledgedLinesStayUnderItsCap) {
  constexpr std::int64_t kCap = 1 << 20;
  startNode(0, {"-nats-unacked-mb", "1"});
  startNode(1);
  // The first room's host sends the most; the three together send more than the cap.
  const struct {
    std::string code;
    int lines;
  } rooms[] = {{"567890120", 500}, {"567890121", 300}, {"567890122", 300}};
  std::unique_ptr<wstest::WSTestClient> hosts[3], viewers[3];
  for (int i = 0; i < 3; ++i) {
    hosts[i] = join(0, "host", rooms[i].code);
    ASSERT_TRUE(hosts[i]);
    waitHosts(0, i + 1);
    viewers[i] = join(1, "viewer", rooms[i].code);
    ASSERT_TRUE(viewers[i]);
    ASSERT_THAT(next(*viewers[i]), HasSubstr("\"peer_ready\""));
    ASSERT_THAT(next(*hosts[i]), HasSubstr("\"peer_joined\""));
  }
  const std::int64_t before = metric(0, "tessaran_relay_messages_total");

  node_[1].signal(SIGSTOP);
  const std::string pad(1000, 'x');
  int sent = 0;
  // One room after the other, so that the first holds the most when the cap is reached.
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; n < rooms[i].lines; ++n, ++sent) {
      hosts[i]->Send(fmt::format(R"({{"type":"ice","n":{},"pad":"{}"}})", n, pad));
    }
    ASSERT_TRUE(testtime::WaitUntil(
        [&] { return metric(0, "tessaran_relay_messages_total") >= before + sent; }, 10s));
  }
  const std::int64_t held = metric(0, "tessaran_relay_bus_unacked_bytes");
  EXPECT_GT(held, 0) << "the viewers' node does not acknowledge while it hangs";
  EXPECT_LE(held, kCap);
  EXPECT_THAT(next(*hosts[0]), HasSubstr("\"peer_left\""));
  EXPECT_TRUE(node_[0].logHas("byte non confermati dagli altri nodi (limite 1048576)"));

  node_[1].signal(SIGCONT);
  // The pairings that were not ended lose nothing; the ended one's viewer is closed.
  for (int i = 1; i < 3; ++i) {
    for (int n = 0; n < rooms[i].lines; ++n) {
      ASSERT_THAT(next(*viewers[i]), HasSubstr(fmt::format("\"n\":{},", n))) << i;
    }
  }
  EXPECT_TRUE(viewers[0]->EndedByServer(testtime::Scaled(10s)));
  EXPECT_TRUE(
      testtime::WaitUntil([&] { return metric(0, "tessaran_relay_bus_unacked_bytes") == 0; }, 10s))
      << "still held: " << metric(0, "tessaran_relay_bus_unacked_bytes");
  // A new pairing of the room whose pairing was ended works as ever.
  viewers[0] = join(1, "viewer", rooms[0].code);
  ASSERT_TRUE(viewers[0]);
  EXPECT_THAT(next(*viewers[0]), HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*hosts[0]), HasSubstr("\"peer_joined\""));
  hosts[0]->Send(R"({"type":"answer","sdp":"x"})");
  EXPECT_THAT(next(*viewers[0]), HasSubstr("\"answer\""));
}

// A viewer that leaves before its node has heard that the room took it leaves without a
// pairing; the room may have taken its join all the same, so its node says it again until the
// room's node answers. Here the test's own bus client plays a room's node that lost the first.
TEST_F(RelayCluster, AViewerLeavingUnpairedSaysSoUntilTheRoomAnswers) {
  startNode(0);
  natsConnection* nc = nullptr;
  ASSERT_EQ(
      natsConnection_ConnectTo(&nc, fmt::format("nats://127.0.0.1:{}", clientPort_[0]).c_str()),
      NATS_OK);
  // The next message on sub; empty when none came in time. A request ("look") is answered
  // as a room does.
  const auto read = [&](natsSubscription* sub, std::chrono::milliseconds limit) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, static_cast<std::int64_t>(limit.count())) != NATS_OK)
      return std::string();
    std::string text(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    if (text == "look") natsConnection_PublishString(nc, natsMsg_GetReply(m), "host 127.0.0.9");
    natsMsg_Destroy(m);
    return text;
  };
  const std::string code = "678901234";
  natsSubscription* room = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&room, nc, ("tessaran.room." + code + ".host").c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

  // The room hears the join, and the viewer goes before any answer.
  auto viewer = join(0, "viewer", code);
  ASSERT_TRUE(viewer);
  std::string joinLine = read(room, testtime::Scaled(10s));
  if (joinLine == "look") joinLine = read(room, testtime::Scaled(10s));
  ASSERT_THAT(joinLine, ::testing::StartsWith("join "));
  const std::string id = joinLine.substr(5, joinLine.find(' ', 5) - 5);
  viewer->Abort();
  const std::string leave = "leave " + id;
  const auto nextLeave = [&] {
    for (;;) {
      const std::string m = read(room, testtime::Scaled(10s));
      if (m.empty() || m == leave) return m;
    }
  };
  ASSERT_EQ(nextLeave(), leave);
  // That one was lost: it comes again, until the room's node answers.
  ASSERT_EQ(nextLeave(), leave);
  const std::string node = id.substr(0, id.find('-'));
  const std::string ack = fmt::format("ack leave {} {}", code, id);
  ASSERT_EQ(natsConnection_PublishString(nc, ("tessaran.node." + node).c_str(), ack.c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  // One may have been on its way; then none for several resend intervals.
  if (read(room, 1200ms) == leave) {
    EXPECT_NE(read(room, 1200ms), leave);
  }
  natsSubscription_Destroy(room);

  // A real room answers such a leave to the node named in the viewer's ID.
  auto host = join(0, "host", code);
  ASSERT_TRUE(host);
  waitHosts(0, 1);
  natsSubscription* acks = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&acks, nc, "tessaran.node.testnode"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(nc, ("tessaran.room." + code + ".host").c_str(),
                                         "leave testnode-7"),
            NATS_OK);
  EXPECT_EQ(read(acks, testtime::Scaled(10s)), fmt::format("ack leave {} testnode-7", code));
  natsSubscription_Destroy(acks);
  natsConnection_Destroy(nc);
}

TEST_F(RelayCluster, ACodeBoundThroughOneNodeIsEnforcedByEveryNode) {
  startNode(0);
  startNode(1);
  const std::string code = "234567891";
  auto owner = join(0, "host", code, "127.0.0.1", "key-of-the-owner");
  ASSERT_TRUE(owner);

  // Another key is refused by the other node, from any address.
  const auto target = "/ws?code=" + code + "&role=host";
  auto refused =
      wstest::UpgradeRequest(port_[1], target, {{kKeyHeader, "another-key"}}, "127.0.0.3");
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_THAT(refused.body(), HasSubstr("registrato da un altro host"));

  // The owner takes its code back through the other node from a new address.
  auto moved = join(1, "host", code, "127.0.0.4", "key-of-the-owner");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(owner->EndedByServer(testtime::Scaled(10s)));

  // The binding lives on the bus, not in a node: a node started afresh still enforces it.
  moved.reset();
  node_[0].kill();
  node_[1].kill();
  fs::remove_all(dir_ / "state0");
  startNode(0);
  refused = wstest::UpgradeRequest(port_[0], target, {{kKeyHeader, "another-key"}}, "127.0.0.3");
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_TRUE(join(0, "host", code, "127.0.0.5", "key-of-the-owner"));
}

// A relay that ran alone kept its bindings in a file of its state folder; started on the bus,
// it carries them over, and a binding already on the bus keeps its owner.
TEST_F(RelayCluster, BindingsOfALoneRelayMoveToTheBus) {
  startNode(0);
  ASSERT_TRUE(join(0, "host", "456789012", "127.0.0.1", "key-on-the-bus"));

  // SHA-256 of "key-of-the-file" and of "another-file-key", as the file store writes them.
  const fs::path state = dir_ / "state1";
  fs::create_directories(state);
  std::ofstream(state / "host-codes.txt")
      << "567890123 80b168043e3346fafd55e9a3ca8db5da43febf124405523c295db830cb16ad1c\n"
      << "456789012 22b812b3c17d2557384abf1d0884e257c41cad6d5ca645a5eb8fa762394fec43\n"
      << "cut sho\n";
  startNode(1);
  // The carrying over waits for the buckets; until then a host with a key is told to retry.
  // Each attempt from an address of its own, clear of the join limits.
  int from = 10;
  const auto hostWith = [&](int n, const std::string& code, const std::string& key) {
    const std::string addr = fmt::format("127.0.0.{}", from++);
    int status = 503;
    EXPECT_TRUE(testtime::WaitUntil(
        [&] {
          status = wstest::UpgradeRequest(port_[n], "/ws?code=" + code + "&role=host",
                                          {{kKeyHeader, key}}, addr)
                       .result_int();
          return status != 503;
        },
        10s));
    return status;
  };
  EXPECT_EQ(hostWith(1, "567890123", "another-file-key"), 403);
  EXPECT_TRUE(node_[1].logHas("1 spostati, 1 già registrati sul bus"));
  EXPECT_FALSE(fs::exists(state / "host-codes.txt"));
  EXPECT_TRUE(fs::exists(state / "host-codes.txt.migrated"));

  // Every node holds the carried binding, and the bus's own binding won.
  struct {
    int node;
    const char* code;
    const char* key;
    int status;
  } const cases[] = {
      {0, "567890123", "key-of-the-file", 101},  {0, "567890123", "another-file-key", 403},
      {1, "567890123", "key-of-the-file", 101},  {1, "456789012", "another-file-key", 403},
      {0, "456789012", "another-file-key", 403}, {1, "456789012", "key-on-the-bus", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("node {} code {} key {}", c.node, c.code, c.key));
    EXPECT_EQ(hostWith(c.node, c.code, c.key), c.status);
  }
}

// A node that dies closes its bus connection and its hosts go at once; a node that hangs keeps
// the connection open, and its hosts go when their presence lapses. Either way a viewer hears
// "no host" within ten seconds, and the host, reconnecting through a live node with its key,
// takes its code back.
TEST_F(RelayCluster, AFailedNodesHostsGoOffLineWithinTenSeconds) {
  int round = 0;
  for (const int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "hung");
    const std::string code = fmt::format("34567890{}", round++);
    startNode(0);
    startNode(1);
    auto host = join(0, "host", code, "127.0.0.1", "host-key");
    ASSERT_TRUE(host);
    waitHosts(0, 1);

    node_[0].signal(sig);
    std::unique_ptr<wstest::WSTestClient> viewer;
    EXPECT_TRUE(testtime::WaitUntil(
        [&] {
          viewer = join(1, "viewer", code);  // refused while the host may still be there
          return viewer && next(*viewer).find("host_offline") != std::string::npos;
        },
        10s));
    ASSERT_TRUE(viewer);

    auto back = join(1, "host", code, "127.0.0.6", "host-key");
    ASSERT_TRUE(back);
    EXPECT_THAT(next(*back), HasSubstr("\"peer_joined\""));
    EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
    viewer->Send(R"({"type":"offer","sdp":"a"})");
    EXPECT_THAT(next(*back), HasSubstr("\"sdp\":\"a\""));

    if (sig == SIGSTOP) {
      // The hung node wakes up, finds its code taken and lets its stale host go; the new
      // pairing carries on undisturbed.
      node_[0].signal(SIGCONT);
      EXPECT_TRUE(host->EndedByServer(testtime::Scaled(10s)));
      viewer->Send(R"({"type":"ice","n":1})");
      EXPECT_THAT(next(*back), HasSubstr("\"n\":1"));
      back->Send(R"({"type":"answer","sdp":"b"})");
      EXPECT_THAT(next(*viewer), HasSubstr("\"sdp\":\"b\""));
    }
    viewer.reset();
    back.reset();
    host.reset();
    node_[0].kill();
    node_[1].kill();
  }
}

TEST_F(RelayCluster, BusServerKilledNodesMoveToAnotherAndPairAgain) {
  startNode(0);
  startNode(1);
  bus_[0].kill();
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(testtime::WaitUntil(
        [&] { return node_[n].logHas("Bus NATS di nuovo raggiungibile"); }, 10s));
  }
  auto host = join(0, "host");
  ASSERT_TRUE(host);
  auto viewer = join(1, "viewer");
  ASSERT_TRUE(viewer);
  // A pairing across two servers now: the viewer may arrive before the host's room is known
  // on its server, and then meets it when the host's node announces it.
  std::string first = next(*viewer);
  if (first.find("host_offline") != std::string::npos) first = next(*viewer);
  EXPECT_THAT(first, HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));
  for (int i = 0; i < 20; ++i) viewer->Send(fmt::format("{{\"type\":\"ice\",\"n\":{}}}", i));
  for (int i = 0; i < 20; ++i) ASSERT_THAT(next(*host), HasSubstr(fmt::format("\"n\":{}}}", i)));
}

TEST_F(RelayCluster, BusCutNodesSaySoRefuseAndRecover) {
  startNode(0);
  startNode(1);
  for (auto& b : bus_) b.kill();
  ASSERT_TRUE(testtime::WaitUntil([&] { return healthz(0).result_int() == 503; }, 10s));
  EXPECT_THAT(healthz(0).body(), HasSubstr("bus: non raggiungibile"));
  // The bus thread writes its line on its own time, maybe after the health answer changed.
  EXPECT_TRUE(
      testtime::WaitUntil([&] { return node_[0].logHas("Bus NATS non raggiungibile"); }, 10s));
  const auto refused = wstest::UpgradeRequest(port_[0], "/ws?code=123456789&role=viewer");
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_THAT(refused.body(), HasSubstr("riprovare"));

  for (int i = 0; i < kServers; ++i) startBus(i);
  waitRoutes();
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(testtime::WaitUntil([&] { return healthz(n).result_int() == 200; }, 15s));
  }
  // The line comes from the bus client's own thread, which may run after the health answer.
  EXPECT_TRUE(
      testtime::WaitUntil([&] { return node_[0].logHas("Bus NATS di nuovo raggiungibile"); }, 10s));
  auto host = join(0, "host");
  ASSERT_TRUE(host);
  waitHosts(0, 1);
  auto viewer = join(1, "viewer");
  ASSERT_TRUE(viewer);
  EXPECT_THAT(next(*viewer), HasSubstr("\"peer_ready\""));
  EXPECT_THAT(next(*host), HasSubstr("\"peer_joined\""));
}

// A node's callbacks share the library's delivery threads (one, here): a callback that waits
// for a reply, from the key-value store or from another program, must get it all the same.
TEST(BusDelivery, ACallbackWaitingForAReplyDoesNotHoldTheReplyUp) {
  const fs::path dir =
      fs::temp_directory_path() / ("tessaran-bus-delivery-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto port = freePort();
  const std::string url = fmt::format("nats://127.0.0.1:{}", port);
  child server;
  server.start({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd",
                (dir / "js").string()},
               dir / "nats.log");
  ASSERT_EQ(nats_SetMessageDeliveryPoolSize(1), NATS_OK);

  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  ASSERT_EQ(natsOptions_SetURL(opts, url.c_str()), NATS_OK);
  ASSERT_EQ(signaling::UseSharedDelivery(opts), NATS_OK);
  natsConnection* nc = nullptr;
  natsConnection* other = nullptr;
  ASSERT_TRUE(
      testtime::WaitUntil([&] { return natsConnection_Connect(&nc, opts) == NATS_OK; }, 10s));
  ASSERT_EQ(natsConnection_ConnectTo(&other, url.c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  kvStore* kv = nullptr;
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = "delivery";
  cfg.StorageType = js_MemoryStorage;
  ASSERT_EQ(js_CreateKeyValue(&kv, js, &cfg), NATS_OK);

  // Another program that answers requests.
  natsSubscription* echo = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(
                &echo, other, "delivery.echo",
                [](natsConnection* c, natsSubscription*, natsMsg* m, void*) {
                  natsConnection_Publish(c, natsMsg_GetReply(m), natsMsg_GetData(m),
                                         natsMsg_GetDataLength(m));
                  natsMsg_Destroy(m);
                },
                nullptr),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(other), NATS_OK);

  struct state {
    natsConnection* nc;
    kvStore* kv;
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::string> results;
  } st{nc, kv, {}, {}, {}};
  const auto work = [](natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* s = static_cast<state*>(closure);
    const std::string key(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    // Each wait is shorter than the test's: a reply held up would show as a timeout.
    std::uint64_t rev = 0;
    natsStatus status = kvStore_PutString(&rev, s->kv, key.c_str(), "on line");
    kvEntry* e = nullptr;
    if (status == NATS_OK) status = kvStore_Get(&e, s->kv, key.c_str());
    if (e) kvEntry_Destroy(e);
    natsMsg* reply = nullptr;
    if (status == NATS_OK) {
      status = natsConnection_RequestString(&reply, s->nc, "delivery.echo", key.c_str(), 2000);
    }
    std::string got = natsStatus_GetText(status);
    if (reply) {
      got.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
      natsMsg_Destroy(reply);
    }
    std::lock_guard lock(s->mu);
    s->results.push_back(got);
    s->done.notify_all();
  };
  // Two subscriptions, like a node's rooms: both are served by the one delivery thread.
  natsSubscription* subs[2] = {};
  ASSERT_EQ(natsConnection_Subscribe(&subs[0], nc, "delivery.room.1", work, &st), NATS_OK);
  ASSERT_EQ(natsConnection_Subscribe(&subs[1], nc, "delivery.room.2", work, &st), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_EQ(natsConnection_PublishString(nc, "delivery.room.1", key), NATS_OK);
    ASSERT_EQ(natsConnection_PublishString(nc, "delivery.room.2", key), NATS_OK);
  }
  {
    std::unique_lock lock(st.mu);
    EXPECT_TRUE(
        st.done.wait_for(lock, testtime::Scaled(10s), [&] { return st.results.size() == 6; }));
    std::sort(st.results.begin(), st.results.end());
    EXPECT_THAT(st.results, ::testing::ElementsAre("a", "a", "b", "b", "c", "c"));
  }

  for (auto* sub : subs) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  natsSubscription_Destroy(echo);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  natsConnection_Destroy(other);
  natsOptions_Destroy(opts);
  server.kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaran
