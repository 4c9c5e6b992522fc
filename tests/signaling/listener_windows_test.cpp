// The local server refuses a port that another socket listens on, whatever options that socket
// set: on Windows, a listener with the address-reuse option could otherwise share the port.
#include <winsock2.h>
// winsock2.h before ws2tcpip.h
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "listen_platform.h"
#include "signaling.h"

namespace tessaran::signaling {
namespace {

using ::testing::HasSubstr;

struct WinsockScope {
  WinsockScope() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockScope() { WSACleanup(); }
};

// Another program's listener on a free port of 0.0.0.0, with or without the address-reuse
// option; returns the socket and its port.
SOCKET ListenElsewhere(bool reuse, int* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL on = TRUE;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

std::shared_ptr<LocalServer> Handler() {
  return NewLocalServer(std::filesystem::temp_directory_path().string(), "123456789", false,
                        "libx264", 1920, 1080, 60);
}

// Wine, unlike Windows, never lets two listeners share a port, so the option handed to Windows
// is checked here: exclusive use, and no address reuse.
TEST(ListenerWindows, ListenerAsksForExclusiveUse) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc);
  acceptor.open(boost::asio::ip::tcp::v4());
  boost::system::error_code ec;
  prepareListener(acceptor, ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto option = [&](int name) {
    BOOL value = FALSE;
    int len = sizeof value;
    EXPECT_EQ(getsockopt(acceptor.native_handle(), SOL_SOCKET, name,
                         reinterpret_cast<char*>(&value), &len),
              0);
    return value != FALSE;
  };
  EXPECT_TRUE(option(SO_EXCLUSIVEADDRUSE));
  EXPECT_FALSE(option(SO_REUSEADDR));
}

TEST(ListenerWindows, PortInUseIsRefused) {
  WinsockScope ws;
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "the other listener set SO_REUSEADDR" : "plain listener");
    int port = 0;
    SOCKET other = ListenElsewhere(reuse, &port);
    ASSERT_NE(other, INVALID_SOCKET);
    for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
      HTTPServer server(std::string(host) + ":" + std::to_string(port), Handler());
      Error err = server.ListenAndServe();
      ASSERT_TRUE(err) << host;
      EXPECT_THAT(err.Text(), HasSubstr("bind"));
    }
    closesocket(other);
  }
}

TEST(ListenerWindows, SecondServerOnTheSamePortIsRefused) {
  HTTPServer first("0.0.0.0:0", Handler());
  ASSERT_FALSE(first.ListenAndServe());
  HTTPServer second("0.0.0.0:" + std::to_string(first.Port()), Handler());
  Error err = second.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("bind"));
}

}  // namespace
}  // namespace tessaran::signaling
