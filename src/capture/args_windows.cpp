// The Windows screen input (Desktop Duplication, GDI capture where Desktop Duplication cannot
// start, or AMD's capture source for "amf") and the Windows encoder probes.
#include "capture.h"
#include "internal.h"

namespace tessaran::capture {

std::string_view firstScreenSource() { return "ddagrab"; }

std::string ScreenSourceFor(const std::string& encoder) {
  std::string e = encoder;
  for (char& c : e) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (e == "amf") return "vsrc_amf";
  return screenSource();
}

std::vector<std::string> captureInputArgs(const std::string& fps, std::string_view encoder) {
  if (encoder != "amf" && screenSource() == "gdigrab") {
    return {
        "-hide_banner", "-loglevel", "warning",    "-fflags", "nobuffer",    "-flags", "low_delay",
        "-f",           "gdigrab",   "-framerate", fps,       "-draw_mouse", "1",      "-i",
        "desktop"};
  }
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

}  // namespace tessaran::capture
