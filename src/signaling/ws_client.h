// One accepted WebSocket client of the hub (private to signaling), over a plain or a TLS stream.
// Included by the HTTP server only, which makes the clients.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "local_server.h"

namespace tessaran::signaling {

namespace websocket = beast::websocket;

// Its socket's executor is a strand: every operation on the connection, and the queue of
// messages waiting to be written, live on it, so that one message is written at a time, whole,
// in the order in which it was sent.
template <class NextLayer>
class wsClient final : public RoomMember, public std::enable_shared_from_this<wsClient<NextLayer>> {
 public:
  // keep: what the stream needs alive as long as it lives (its TLS context).
  wsClient(NextLayer&& stream, Admission a, std::shared_ptr<LocalServer> srv,
           std::shared_ptr<ConnSlot> slot, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)),
        conn_(std::move(stream)),
        adm_(std::move(a)),
        addrText_(adm_.addr.to_string()),
        srv_(std::move(srv)),
        slot_(std::move(slot)),
        idleTimer_(conn_.get_executor()) {}

  void Start(Request req) {
    boost::asio::post(conn_.get_executor(),
                      [self = this->shared_from_this(), r = std::move(req)]() mutable {
                        self->accept(std::move(r));
                      });
  }

  const std::string& Role() const override { return adm_.role; }
  const std::string& Addr() const override { return addrText_; }
  void Deliver(std::string line) override {
    auto p = std::make_shared<const std::string>(std::move(line));
    boost::asio::post(conn_.get_executor(),
                      [self = this->shared_from_this(), p] { self->enqueue(p); });
  }
  void Close() override {
    boost::asio::post(conn_.get_executor(),
                      [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  using clock = std::chrono::steady_clock;

  void accept(Request req) {
    beast::get_lowest_layer(conn_).expires_never();
    // Handshake time limit; WebSocket pings when the client has been silent for half of
    // PingTimeout, and the end of a connection that answers nothing for all of it.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_->limits.HandshakeTimeout;
    t.idle_timeout = srv_->limits.PingTimeout;
    t.keep_alive_pings = true;
    conn_.set_option(t);
    conn_.read_message_max(srv_->limits.MaxMessageBytes);
    conn_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) lastPong_ = clock::now();
    });
    auto self = this->shared_from_this();
    conn_.async_accept(req, [self](beast::error_code ec) { self->onAccepted(ec); });
  }

  void onAccepted(beast::error_code ec) {
    if (ec) {
      log::Printf("[local-sig] Errore upgrade WS: {}", ec.message());
      closeNow();
      return;
    }
    lastMessage_ = clock::now();
    // The ICE servers come first, before any pairing notice.
    if (std::string ice = srv_->iceServersFor(adm_.code); !ice.empty()) Deliver(std::move(ice));
    const auto joined = srv_->store->Join(adm_.code, this->shared_from_this(), adm_.owner);
    if (joined != RoomStore::JoinResult::Joined) {
      const bool full = joined == RoomStore::JoinResult::Full;
      srv_->count(full ? Refusal::Rooms : Refusal::HostSlot);
      srv_->refusedHostSlot.Print(
          full ? std::string("[local-sig] Errore upgrade WS: troppe stanze attive")
               : fmt::format("[local-sig] Ruolo host per il codice {} rifiutato a {}: l'host è "
                             "collegato da un altro indirizzo",
                             protocol::FormatCode(adm_.code), addrText_));
      closeNow();
      return;
    }
    joined_ = true;
    armIdle();
    readNext();
  }

  void readNext() {
    auto self = this->shared_from_this();
    conn_.async_read(buf_, [self](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      leave();
      return;
    }
    const std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    // A large message must not leave its buffer behind for the life of the connection.
    if (buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
    lastMessage_ = clock::now();
    protocol::SignalMessage msg;
    if (!protocol::Decode(text, msg)) {
      if (msg.Type == "ping") {
        Deliver("{\"type\":\"pong\"}\n");
      } else if (Envelope env; ParseEnvelope(text, msg.Type, env)) {
        srv_->store->Send(adm_.code, this, env);
      }
    }
    readNext();
  }

  void leave() {
    closeNow();
    if (joined_) {
      joined_ = false;
      srv_->store->Leave(adm_.code, this);
    }
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (closed_) return;
    if (pendingBytes_ + text->size() > srv_->limits.MaxPendingBytes) {
      // A client that does not read its messages is cut off rather than buffered without end.
      srv_->count(Refusal::SlowReader);
      closeNow();
      return;
    }
    pendingBytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    conn_.text(true);
    auto self = this->shared_from_this();
    conn_.async_write(boost::asio::buffer(*queue_.front()),
                      [self](beast::error_code ec, std::size_t) {
                        self->pendingBytes_ -= self->queue_.front()->size();
                        self->queue_.pop_front();
                        if (ec || self->closed_) {
                          self->writing_ = false;
                          self->queue_.clear();
                          self->pendingBytes_ = 0;
                          self->closeNow();
                          return;
                        }
                        if (self->queue_.empty()) {
                          self->writing_ = false;
                          return;
                        }
                        self->writeNext();
                      });
  }

  // A client that answers the server's WebSocket pings stays however long it says nothing (a
  // viewer whose session runs has nothing to signal); one that does not must send messages.
  void armIdle() {
    idleTimer_.expires_at(std::max(lastMessage_, lastPong_) + srv_->limits.IdleTimeout);
    idleTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      const auto now = clock::now();
      const auto limit = self->srv_->limits.IdleTimeout;
      if (now - self->lastMessage_ >= limit && now - self->lastPong_ >= limit) {
        self->srv_->count(Refusal::Idle);
        self->srv_->idleClosed.Print(fmt::format(
            "[local-sig] Connessione {} da {} chiusa: nessun messaggio da {} s", self->adm_.role,
            self->addrText_, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        self->closeNow();
        return;
      }
      self->armIdle();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    idleTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(conn_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                     ec);
    beast::get_lowest_layer(conn_).close();
  }

  const std::shared_ptr<const void> keep_;
  websocket::stream<NextLayer> conn_;
  const Admission adm_;
  const std::string addrText_;
  const std::shared_ptr<LocalServer> srv_;
  const std::shared_ptr<ConnSlot> slot_;  // its place among the open connections

  beast::flat_buffer buf_;
  boost::asio::steady_timer idleTimer_;
  clock::time_point lastMessage_{};
  clock::time_point lastPong_{};
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t pendingBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool joined_ = false;
};

}  // namespace tessaran::signaling
