// The host's own messages on the control channel.
#include <fmt/format.h>

#include "protocol.h"

namespace tessaran::protocol {

std::string EncodeStreamInfo(const StreamInfo& s) {
  return fmt::format(
      "{{\"type\":\"stream\",\"preset\":{},\"fps\":{},\"bitrate\":{},\"encoder\":{},"
      "\"width\":{},\"height\":{}{}}}",
      QuoteJSON(s.Preset), s.FPS, QuoteJSON(s.Bitrate), QuoteJSON(s.Encoder), s.Width, s.Height,
      s.Source.empty() ? std::string() : ",\"source\":" + QuoteJSON(s.Source));
}

std::string EncodeCaptureError(std::string_view text) {
  return fmt::format("{{\"type\":\"capture_error\",\"text\":{}}}", QuoteJSON(text));
}

std::string EncodeClipboard(std::string_view text) {
  return fmt::format("{{\"type\":\"clipboard\",\"text\":{}}}", QuoteJSON(text));
}

}  // namespace tessaran::protocol
