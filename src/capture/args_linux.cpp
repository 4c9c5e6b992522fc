// The Linux screen input (X11 through x11grab) and the Linux encoder probes.
#include <cstdlib>

#include "internal.h"

namespace tessaran::capture {

std::string_view firstScreenSource() { return "x11grab"; }

std::string ScreenSourceFor(const std::string& /*encoder*/) { return screenSource(); }

std::vector<std::string> captureInputArgs(const std::string& fps, std::string_view /*encoder*/) {
  const char* display = std::getenv("DISPLAY");
  return {"-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-flags", "low_delay",
          "-f", "x11grab", "-framerate", fps, "-draw_mouse", "1", "-i",
          display != nullptr && *display != '\0' ? display : ":0",
          // Every grabbed picture is encoded once, as it comes. At a constant output rate FFmpeg
          // drops a picture grabbed early and puts the previous picture again in front of one
          // grabbed late: on a busy machine a change then shows a frame later, after one more
          // encode.
          "-fps_mode", "passthrough"};
}

bool encoderListed(std::string_view encoder) {
  return encoder == "amf" || encoder == "qsv" || encoder == "nvenc" || encoder == "videotoolbox" ||
         encoder == "vaapi";
}

std::span<const ProbeCandidate> probeCandidates() {
  static const std::vector<ProbeCandidate> candidates = {
      {"nvenc",
       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
        "-pix_fmt", "nv12", "-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-f", "null",
        "-"}},
      {"vaapi",
       {"-hide_banner", "-loglevel", "error", "-vaapi_device", "/dev/dri/renderD128", "-f", "lavfi",
        "-i", "color=c=black:s=320x180:d=0.1", "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi",
        "-f", "null", "-"}},
      {"qsv",
       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.1",
        "-pix_fmt", "nv12", "-c:v", "h264_qsv", "-preset", "veryfast", "-f", "null", "-"}},
  };
  return candidates;
}

}  // namespace tessaran::capture
