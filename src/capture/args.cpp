// FFmpeg's command line for a capture: the platform's screen input, then the encoder's list.
#include <string>

#include "capture.h"
#include "internal.h"
#include "text.h"

namespace tessaran::capture {
namespace {

// What tells the encoders apart. Every list has, in this order: the picture format the encoder
// takes, the encoder, its low-latency options, the H.264 profile, its rate-control mode, the
// bit rate (held as the table says), no B-frames, a key frame every keySeconds (as an IDR where
// the encoder must be told), access unit delimiters where the encoder can write them, and the
// packets flushed to standard output at once.
const std::vector<EncoderArgs>& encoderTable() {
  using enum RateCap;
  static const std::vector<EncoderArgs> table = {
      {.name = "amf",
       .codec = "h264_amf",
       .lowLatency = {"-usage", "ultralowlatency", "-quality", "speed"},
       .profile = "constrained_baseline",
       .rateControl = {"-rc", "cbr"},
       .cap = kMaxRateBuffered,
       .keySeconds = 4,
       .forceIDR = {"-forced_idr", "true"}},
      {.name = "qsv",
       .picture = {"-pix_fmt", "nv12"},
       .codec = "h264_qsv",
       .lowLatency = {"-preset", "veryfast"},
       .cap = kAverage},
      {.name = "nvenc",
       .picture = {"-pix_fmt", "nv12"},
       .codec = "h264_nvenc",
       .lowLatency = {"-preset", "p1", "-tune", "ull"},
       .rateControl = {"-rc", "cbr"},
       .forceIDR = {"-forced-idr", "1"}},
      {.name = "videotoolbox",
       .picture = {"-pix_fmt", "nv12"},
       .codec = "h264_videotoolbox",
       .lowLatency = {"-realtime", "true"},
       .cap = kMaxRate,
       .keySeconds = 4,
       .delimiters = {}},
      {.name = "vaapi",
       .picture = {"-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"},
       .codec = "h264_vaapi",
       .profile = "constrained_baseline",
       .rateControl = {"-rc_mode", "CBR"}},
      {.name = "x264",
       .picture = {"-pix_fmt", "yuv420p"},
       .codec = "libx264",
       .lowLatency = {"-preset", "ultrafast", "-tune", "zerolatency"},
       // x264 writes delimiters through its own options, with the parameter sets in front of
       // every IDR picture.
       .delimiters = {"-x264-params", "aud=1:repeat-headers=1"}},
  };
  return table;
}

const EncoderArgs& encoderFor(std::string_view name) {
  const auto& table = encoderTable();
  if (name != "x264" && encoderListed(name)) {
    for (const auto& e : table) {
      if (e.name == name) return e;
    }
  }
  return table.back();
}

}  // namespace

std::vector<std::string> BuildFFmpegArgs(int fps, const std::string& bitrate,
                                         const std::string& encoder) {
  if (fps <= 0) fps = 60;
  const std::string f = std::to_string(fps);
  const std::string b = bitrate.empty() ? "6M" : bitrate;
  const std::string e = text::AsciiLower(encoder);

  const EncoderArgs& enc = encoderFor(e);
  const std::string g = std::to_string(static_cast<long long>(fps) * enc.keySeconds);

  std::vector<std::string> args = captureInputArgs(f, e);
  auto add = [&args](std::initializer_list<std::string_view> list) {
    args.insert(args.end(), list.begin(), list.end());
  };
  auto addAll = [&args](const std::vector<std::string_view>& list) {
    args.insert(args.end(), list.begin(), list.end());
  };
  addAll(enc.picture);
  add({"-c:v", enc.codec});
  addAll(enc.lowLatency);
  add({"-profile:v", enc.profile});
  addAll(enc.rateControl);
  add({"-b:v", b});
  if (enc.cap != RateCap::kAverage) add({"-maxrate", b});
  if (enc.cap == RateCap::kMaxRateBuffered) add({"-bufsize", "2M"});
  add({"-bf", "0", "-g", g});
  addAll(enc.forceIDR);
  args.push_back("-force_key_frames");
  args.push_back(fmt::format("expr:gte(t,n_forced*{})", enc.keySeconds));
  addAll(enc.delimiters);
  add({"-flush_packets", "1", "-f", "h264", "pipe:1"});
  return args;
}

void TailBuffer::Append(const char* data, std::size_t n) {
  if (n >= limit_) {
    buf_.assign(data + (n - limit_), limit_);
    return;
  }
  buf_.append(data, n);
  // Trim only once the text has doubled, so that keeping the tail stays linear.
  if (buf_.size() >= 2 * limit_) buf_.erase(0, buf_.size() - limit_);
}

std::string TailBuffer::Text() const {
  return buf_.size() > limit_ ? buf_.substr(buf_.size() - limit_) : buf_;
}

}  // namespace tessaran::capture
