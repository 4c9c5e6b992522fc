// The Windows screen input (Desktop Duplication, or AMD's capture source for "amf") and the
// Windows encoder probes.
#include "internal.h"

namespace tessaran::capture {

std::vector<std::string> captureInputArgs(const std::string& fps, std::string_view encoder) {
  std::string graph = encoder == "amf" ? "vsrc_amf=framerate=" + fps
                                       : "ddagrab=framerate=" + fps +
                                             ":draw_mouse=1:dup_frames=1,hwdownload,format=bgra";
  return {"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer",      "-flags",
          "low_delay",    "-f",        "lavfi",   "-i",      std::move(graph)};
}

bool encoderListed(std::string_view encoder) {
  return encoder == "amf" || encoder == "qsv" || encoder == "nvenc" || encoder == "videotoolbox";
}

std::span<const ProbeCandidate> probeCandidates() {
  static const std::vector<ProbeCandidate> candidates = {
      {"amf",
       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
        "-pix_fmt", "nv12", "-c:v", "h264_amf", "-usage", "ultralowlatency", "-f", "null", "-"}},
      {"nvenc",
       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
        "-pix_fmt", "nv12", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-f", "null",
        "-"}},
      {"qsv",
       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
        "-pix_fmt", "nv12", "-c:v", "h264_qsv", "-preset", "veryfast", "-f", "null", "-"}},
  };
  return candidates;
}

std::string CaptureSource(const std::string& encoder) {
  std::string e = encoder;
  for (char& c : e) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return e == "amf" ? "vsrc_amf" : "ddagrab";
}

}  // namespace tessaran::capture
