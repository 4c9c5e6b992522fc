// Choosing the H.264 encoder: the first hardware encoder whose short FFmpeg probe works.
#include <chrono>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {

std::string DetectEncoder(const std::string& requested) {
  if (!requested.empty() && requested != "auto") return requested;
  for (const ProbeCandidate& c : probeCandidates()) {
    auto limit = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    bool ok = false;
    {
      Child child(limit, std::vector<std::string>(c.args.begin(), c.args.end()), false);
      ok = !child.Start() && !child.Wait();
    }
    limit->Cancel();
    if (ok) return std::string(c.name);
  }
  return "x264";
}

}  // namespace tessaran::capture
