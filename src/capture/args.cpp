// FFmpeg's command line for a capture: the platform's screen input, then the encoder's list.
#include <algorithm>
#include <string>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

// Every encoder's list: no B-frames, a fixed bit rate, a key frame every keySeconds, access
// unit delimiters where the encoder can write them, packets flushed to standard output at once.
const std::vector<EncoderArgs>& encoderTable() {
  static const std::vector<EncoderArgs> table = {
      {"amf",
       4,
       {"-c:v",
        "h264_amf",
        "-usage",
        "ultralowlatency",
        "-quality",
        "speed",
        "-profile:v",
        "constrained_baseline",
        "-rc",
        "cbr",
        "-b:v",
        "{B}",
        "-maxrate",
        "{B}",
        "-bufsize",
        "2M",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-forced_idr",
        "true",
        "-force_key_frames",
        "expr:gte(t,n_forced*4)",
        "-aud",
        "1",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
      {"qsv",
       5,
       {"-pix_fmt",
        "nv12",
        "-c:v",
        "h264_qsv",
        "-preset",
        "veryfast",
        "-profile:v",
        "baseline",
        "-b:v",
        "{B}",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-force_key_frames",
        "expr:gte(t,n_forced*5)",
        "-aud",
        "1",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
      {"nvenc",
       5,
       {"-pix_fmt",
        "nv12",
        "-c:v",
        "h264_nvenc",
        "-preset",
        "p1",
        "-tune",
        "ull",
        "-profile:v",
        "baseline",
        "-rc",
        "cbr",
        "-b:v",
        "{B}",
        "-maxrate",
        "{B}",
        "-bufsize",
        "2M",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-forced-idr",
        "1",
        "-force_key_frames",
        "expr:gte(t,n_forced*5)",
        "-aud",
        "1",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
      {"videotoolbox",
       4,
       {"-pix_fmt",
        "nv12",
        "-c:v",
        "h264_videotoolbox",
        "-realtime",
        "true",
        "-profile:v",
        "baseline",
        "-b:v",
        "{B}",
        "-maxrate",
        "{B}",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-force_key_frames",
        "expr:gte(t,n_forced*4)",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
      {"vaapi",
       5,
       {"-vaapi_device",
        "/dev/dri/renderD128",
        "-vf",
        "format=nv12,hwupload",
        "-c:v",
        "h264_vaapi",
        "-profile:v",
        "constrained_baseline",
        "-rc_mode",
        "CBR",
        "-b:v",
        "{B}",
        "-maxrate",
        "{B}",
        "-bufsize",
        "2M",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-force_key_frames",
        "expr:gte(t,n_forced*5)",
        "-aud",
        "1",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
      {"x264",
       5,
       {"-pix_fmt",
        "yuv420p",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-tune",
        "zerolatency",
        "-profile:v",
        "baseline",
        "-b:v",
        "{B}",
        "-maxrate",
        "{B}",
        "-bufsize",
        "2M",
        "-bf",
        "0",
        "-g",
        "{G}",
        "-force_key_frames",
        "expr:gte(t,n_forced*5)",
        "-x264-params",
        "aud=1:repeat-headers=1",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "pipe:1"}},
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

namespace {

std::string lowerCase(std::string e) {
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return e;
}

}  // namespace

bool softwareEncoder(const std::string& encoder) {
  return &encoderFor(lowerCase(encoder)) == &encoderTable().back();
}

std::vector<std::string> BuildFFmpegArgs(int fps, const std::string& bitrate,
                                         const std::string& encoder) {
  if (fps <= 0) fps = 60;
  const std::string f = std::to_string(fps);
  const std::string b = bitrate.empty() ? "6M" : bitrate;
  const std::string e = lowerCase(encoder);

  const EncoderArgs& enc = encoderFor(e);
  const std::string g = std::to_string(static_cast<long long>(fps) * enc.keySeconds);

  std::vector<std::string> args = captureInputArgs(f, e);
  for (std::string_view a : enc.args) {
    if (a == "{B}") {
      args.push_back(b);
    } else if (a == "{G}") {
      args.push_back(g);
    } else {
      args.emplace_back(a);
    }
  }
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
