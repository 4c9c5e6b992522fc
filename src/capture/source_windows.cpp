// The Windows screen source: Desktop Duplication (ddagrab) where it starts, else GDI capture
// (gdigrab), which works on older Windows, in some virtual machines and remote sessions, and
// under Wine. AMF's encoder reads the screen through its own source.
#include <chrono>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {

std::string DetectScreenSource() {
  // One picture through Desktop Duplication, copied to memory as a capture does.
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "ddagrab=framerate=10,hwdownload,format=bgra",
                                   "-frames:v",
                                   "1",
                                   "-f",
                                   "null",
                                   "-"};
  auto limit = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  bool started = false, ok = false;
  {
    Child child(limit, std::move(args), false);
    started = !child.Start();
    ok = started && !child.Wait();
  }
  limit->Cancel();
  if (!started) return "";
  return ok ? "ddagrab" : "gdigrab";
}

}  // namespace tessaran::capture
