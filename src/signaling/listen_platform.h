// Socket options of the listening socket, which differ by platform (private to signaling).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tessaran::signaling {

// Called between open and bind. A port that another program (or another host) listens on must
// make bind fail, while a restart must not wait for the old connections' TIME_WAIT.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace tessaran::signaling
