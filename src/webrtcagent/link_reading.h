// One look at the link from the stack's running counters: what the viewer's receiver reports
// say arrived since the previous report, and what the host sent since the previous look.
// Portable and clock-free (the caller passes the time). Private to the webrtcagent module.
#pragma once

#include <cstdint>

#include "core.h"

namespace tessaran::webrtcagent {

class LinkReading {
 public:
  // The counters as read; negative when not known.
  struct Counters {
    std::int64_t reportedSeq = -1;  // highest sequence number the last report acknowledged
    std::int64_t packetsLost = -1;  // lost as that report counts them, so far
    std::int64_t reportClock = -1;  // when it arrived: 1/65536 s, wrapping at 2^32
    std::int64_t bytesSent = -1;    // the video and its retransmissions, so far
    std::int64_t videoBytes = -1, videoPackets = -1;  // the video alone, so far
  };
  struct Look {
    bool newReport = true;      // a report that acknowledges new packets came (unknown: true)
    double lossPct = -1;        // lost of the packets the new report covers
    double deliveredKbps = -1;  // what reached the viewer between the last two reports
    double sentKbps = -1;       // what left the host since the previous look
  };

  Look Next(const Counters& c, Clock::time_point now);

 private:
  Counters last_;
  Counters lastReport_;
  Clock::time_point lastAt_{};
};

}  // namespace tessaran::webrtcagent
