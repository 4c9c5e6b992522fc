// The host's side of the conversation on a session's "control" channel: what is streamed, why
// the capture failed and the host's clipboard text. Private to the webrtcagent module.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"
#include "protocol.h"

namespace tessaran::webrtcagent {

// One per session. Messages given before the channel opens wait for it: the latest stream
// description and the latest capture failure are sent on opening, in that order. Everything may
// be called from any thread.
class ViewerNotices {
 public:
  using Sender = std::function<Error(std::string_view text)>;
  // Started when the channel opens, stopped when it closes; reports the host's clipboard text.
  using ClipboardWatch = std::function<std::shared_ptr<void>(ViewerNotices& self)>;

  explicit ViewerNotices(protocol::StreamInfo initial, ClipboardWatch watch = {});
  ~ViewerNotices();
  ViewerNotices(const ViewerNotices&) = delete;
  ViewerNotices& operator=(const ViewerNotices&) = delete;

  // The channel is open: sends what waited and starts watching the clipboard.
  void Open(Sender send);
  // The channel closed or the session ended: nothing more is sent.
  void Close();

  // A capture has started with these settings; a failure reported before it is forgotten.
  void Streaming(const protocol::StreamInfo& info);
  // The running capture moved to another encoder (the software fallback), reading the screen
  // from source.
  void EncoderChanged(const std::string& encoder, const std::string& source);
  // No video comes; text tells the person why and what to do.
  void CaptureFailed(const std::string& text);
  // The host's clipboard holds new text.
  void Clipboard(const std::string& text);

  // The largest message sent: the browser's default SCTP message size limit.
  static constexpr std::size_t kMaxMessage = 262144;

 private:
  void sendLocked(const std::string& text);

  ClipboardWatch watch_;
  std::mutex mu_;  // guards the fields below; held while a message is sent, to keep the order
  Sender send_;
  bool closed_ = false;
  protocol::StreamInfo stream_;
  std::optional<std::string> failure_;
  std::shared_ptr<void> watcher_;
};

}  // namespace tessaran::webrtcagent
