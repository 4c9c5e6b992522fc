#include "listen_platform.h"

namespace tessaran::signaling {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Here address reuse only skips TIME_WAIT; a port with a listener still refuses the bind.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace tessaran::signaling
