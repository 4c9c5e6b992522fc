#include <winsock2.h>

#include "listen_platform.h"

namespace tessaran::signaling {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Windows' SO_REUSEADDR would let a second listener take the same port; exclusive use makes
  // the second bind fail instead.
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
}

}  // namespace tessaran::signaling
