// The host's own messages on the control channel.
#include <fmt/format.h>

#include "protocol.h"

namespace tessaran::protocol {

std::string EncodeStreamInfo(const StreamInfo& s) {
  std::string out = fmt::format(
      "{{\"type\":\"stream\",\"preset\":{},\"fps\":{},\"bitrate\":{},\"encoder\":{},"
      "\"width\":{},\"height\":{}",
      QuoteJSON(s.Preset), s.FPS, QuoteJSON(s.Bitrate), QuoteJSON(s.Encoder), s.Width, s.Height);
  if (!s.Reason.empty()) out += fmt::format(",\"reason\":{}", QuoteJSON(s.Reason));
  if (s.Auto) out += ",\"auto\":true";
  if (!s.Source.empty()) out += fmt::format(",\"source\":{}", QuoteJSON(s.Source));
  out += "}";
  return out;
}

std::string EncodeCaptureError(std::string_view text) {
  return fmt::format("{{\"type\":\"capture_error\",\"text\":{}}}", QuoteJSON(text));
}

std::string EncodeClipboard(std::string_view text) {
  return fmt::format("{{\"type\":\"clipboard\",\"text\":{}}}", QuoteJSON(text));
}

}  // namespace tessaran::protocol
