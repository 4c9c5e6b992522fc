// The receiver reports come about once a second, but not in step with the host's looks: a
// rate over the looks' interval would count one report's packets over two seconds or two
// reports' over one. The reports' arrival times (the path back carries no video, so no queue)
// give the span the acknowledged packets really took. The fraction lost a report
// carries covers only the packets since the previous report, which may be a handful when the
// viewer adds a report to each retransmission request; the running count does not.
#include "link_reading.h"

#include <algorithm>

namespace tessaran::webrtcagent {
namespace {

// Reports closer than this, or further apart, give no usable rate.
constexpr double kMinSpanSeconds = 0.2;
constexpr double kMaxSpanSeconds = 10;

}  // namespace

LinkReading::Look LinkReading::Next(const Counters& c, Clock::time_point now) {
  Look out;
  if (c.bytesSent >= 0 && last_.bytesSent >= 0 && c.bytesSent >= last_.bytesSent && now > lastAt_) {
    const double secs = std::chrono::duration<double>(now - lastAt_).count();
    out.sentKbps = static_cast<double>(c.bytesSent - last_.bytesSent) * 8 / 1000 / secs;
  }
  out.newReport = c.reportedSeq < 0 || c.reportedSeq != last_.reportedSeq;
  if (c.reportedSeq >= 0 && out.newReport) {
    const Counters& p = lastReport_;
    const std::int64_t packets = c.reportedSeq - p.reportedSeq;
    if (p.reportedSeq >= 0 && packets > 0 && c.packetsLost >= 0 && p.packetsLost >= 0) {
      const std::int64_t lost = std::clamp<std::int64_t>(c.packetsLost - p.packetsLost, 0, packets);
      out.lossPct = 100.0 * static_cast<double>(lost) / static_cast<double>(packets);
      if (c.reportClock >= 0 && p.reportClock >= 0 && c.videoPackets > 0 && c.videoBytes > 0) {
        const double span =
            static_cast<double>((c.reportClock - p.reportClock) & 0xFFFFFFFF) / 65536.0;
        if (span >= kMinSpanSeconds && span <= kMaxSpanSeconds) {
          const double perPacket =
              static_cast<double>(c.videoBytes) / static_cast<double>(c.videoPackets);
          out.deliveredKbps = static_cast<double>(packets - lost) * perPacket * 8 / 1000 / span;
          // The reports count the video alone; the retransmissions took their share of the
          // link beside it (while a full queue drops packets, most of it).
          if (c.videoBytes > last_.videoBytes && last_.videoBytes >= 0 &&
              c.bytesSent > last_.bytesSent && last_.bytesSent >= 0) {
            const double all = static_cast<double>(c.bytesSent - last_.bytesSent);
            const double video = static_cast<double>(c.videoBytes - last_.videoBytes);
            out.deliveredKbps *= std::clamp(all / video, 1.0, 10.0);
          }
        }
      }
    }
    lastReport_ = c;
  }
  last_ = c;
  lastAt_ = now;
  return out;
}

}  // namespace tessaran::webrtcagent
