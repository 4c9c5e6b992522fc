#include "viewer_notices.h"

namespace tessaran::webrtcagent {

ViewerNotices::ViewerNotices(protocol::StreamInfo initial, ClipboardWatch watch)
    : watch_(std::move(watch)), stream_(std::move(initial)) {}

ViewerNotices::~ViewerNotices() { Close(); }

void ViewerNotices::Open(Sender send) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || send_) return;
    send_ = std::move(send);
    sendLocked(protocol::EncodeStreamInfo(stream_));
    if (failure_) sendLocked(protocol::EncodeCaptureError(*failure_));
  }
  // Outside the lock: the watcher's thread reports through Clipboard().
  std::shared_ptr<void> w = watch_ ? watch_(*this) : nullptr;
  {
    std::lock_guard lock(mu_);
    if (!closed_) watcher_ = std::move(w);
  }
  // Closed meanwhile: w stops its thread here, with the lock released.
}

void ViewerNotices::Close() {
  std::shared_ptr<void> w;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    send_ = nullptr;
    w = std::move(watcher_);
  }
  // Stops the watcher's thread, which may be waiting for mu_.
  w.reset();
}

void ViewerNotices::Streaming(const protocol::StreamInfo& info) {
  std::lock_guard lock(mu_);
  stream_ = info;
  failure_.reset();
  sendLocked(protocol::EncodeStreamInfo(stream_));
}

void ViewerNotices::EncoderChanged(const std::string& encoder, const std::string& source) {
  std::lock_guard lock(mu_);
  if (stream_.Encoder == encoder && stream_.Source == source) return;
  stream_.Encoder = encoder;
  stream_.Source = source;
  sendLocked(protocol::EncodeStreamInfo(stream_));
}

void ViewerNotices::CaptureFailed(const std::string& text) {
  std::lock_guard lock(mu_);
  failure_ = text;
  sendLocked(protocol::EncodeCaptureError(text));
}

void ViewerNotices::Clipboard(const std::string& text) {
  const std::string msg = protocol::EncodeClipboard(text);
  std::lock_guard lock(mu_);
  if (!send_) return;
  if (msg.size() > kMaxMessage) {
    log::Printf("[input] Testo degli appunti troppo grande per il viewer ({} byte): non inviato",
                text.size());
    return;
  }
  sendLocked(msg);
}

void ViewerNotices::sendLocked(const std::string& text) {
  if (!send_) return;
  if (Error err = send_(text)) log::Printf("[webrtc] Invio al viewer non riuscito: {}", err.Text());
}

}  // namespace tessaran::webrtcagent
