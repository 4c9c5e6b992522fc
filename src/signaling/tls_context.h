// The server's certificate for HTTPS and wss (private to signaling), read again when its files
// change, so that a renewed certificate needs no restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core.h"

#ifdef TESSARAN_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace tessaran::signaling {

#ifdef TESSARAN_TLS
struct TLSContext {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
#else
struct TLSContext {};
#endif

class TLSFiles {
 public:
  TLSFiles(std::string cert, std::string key);
  // Reads both files; the error names what is wrong.
  Error Load();
  // The context for a new connection: the files are looked at again at most once a second, and
  // a new pair that does not load leaves the previous one in use (with a log line).
  std::shared_ptr<TLSContext> Current();

 private:
  Error read(std::shared_ptr<TLSContext>& out);

  const std::string cert_, key_;
  std::mutex mu_;
  std::shared_ptr<TLSContext> current_;
  std::filesystem::file_time_type certTime_{}, keyTime_{};
  std::chrono::steady_clock::time_point checked_{};
};

}  // namespace tessaran::signaling
