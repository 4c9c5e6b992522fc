// What a capture changes in the encoder's base list so that its stream suits a real network:
// keyframes only on request (a long safety interval instead of the periodic ones), a burst
// size tied to the bit rate, and an optional downscale.
#include <algorithm>
#include <cmath>
#include <string>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

// The largest burst the encoder may put into one picture, as a share of a second of its bit
// rate: a keyframe then drains from a link that carries the bit rate within this time.
constexpr double kBurstSeconds = 0.25;
// The base lists' burst size, which a fast link keeps.
constexpr std::int64_t kBaseBurstKbps = 2000;
constexpr std::int64_t kMinBurstKbps = 100;

void replaceValue(std::vector<std::string>& args, std::string_view option, std::string value) {
  for (std::size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == option) {
      args[i + 1] = std::move(value);
      return;
    }
  }
}

}  // namespace

std::int64_t BitrateKbps(std::string_view text) {
  if (text.empty() || text.size() > 32) return 0;
  double scale = 0.001;
  switch (text.back()) {
    case 'k':
    case 'K':
      scale = 1;
      text.remove_suffix(1);
      break;
    case 'm':
    case 'M':
      scale = 1000;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  if (text.empty()) return 0;
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(std::string(text), &used);
    if (used != text.size()) return 0;
  } catch (...) {
    return 0;
  }
  if (!std::isfinite(value) || value <= 0 || value * scale > 1e7) return 0;
  return static_cast<std::int64_t>(std::llround(value * scale));
}

std::string FormatKbps(std::int64_t kbps) { return std::to_string(kbps) + "k"; }

std::vector<std::string> BuildCaptureArgs(const CaptureSettings& s) {
  std::vector<std::string> args = BuildFFmpegArgs(s.FPS, s.Bitrate, s.Encoder);
  const int fps = s.FPS > 0 ? s.FPS : 60;
  // Lost pictures are repaired on request (a restart of the encoder gives a fresh IDR), so the
  // periodic keyframes, which loss hits hardest, become a rare safety net.
  replaceValue(args, "-g", std::to_string(static_cast<long long>(fps) * kSafetyKeySeconds));
  replaceValue(args, "-force_key_frames",
               "expr:gte(t,n_forced*" + std::to_string(kSafetyKeySeconds) + ")");
  if (const std::int64_t kbps = BitrateKbps(s.Bitrate.empty() ? "6M" : s.Bitrate)) {
    std::int64_t burst = static_cast<std::int64_t>(static_cast<double>(kbps) * kBurstSeconds);
    burst = std::clamp(burst, kMinBurstKbps, kBaseBurstKbps);
    replaceValue(args, "-bufsize", FormatKbps(burst));
  }
  if (s.Height > 0) {
    // The scaler runs first, on the captured picture; an encoder with a filter chain of its
    // own (the upload to the GPU) keeps it behind the scaler.
    const std::string scale = "scale=-2:" + std::to_string(s.Height) + ":flags=fast_bilinear";
    bool merged = false;
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "-vf") {
        args[i + 1] = scale + "," + args[i + 1];
        merged = true;
        break;
      }
    }
    if (!merged) {
      for (std::size_t i = 0; i < args.size(); i++) {
        if (args[i] == "-c:v") {
          args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), {"-vf", scale});
          break;
        }
      }
    }
  }
  return args;
}

}  // namespace tessaran::capture
