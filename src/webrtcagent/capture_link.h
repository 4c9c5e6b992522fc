// The captures of a session as capture control keeps them: the chain of a capture and the one
// it replaces, a capture's job, and the standby encoder. Private to the webrtcagent module.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core.h"
#include "video_control.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

// A capture's context and, until it has delivered its first picture, the capture it replaces
// (which goes on feeding the track meanwhile). Stopping a capture stops the whole chain; a
// capture that took over lets go of its predecessors.
struct HostAgent::CaptureLink {
  explicit CaptureLink(ContextPtr c) : ctx(std::move(c)) {}
  ContextPtr ctx;
  std::mutex mu;
  std::shared_ptr<CaptureLink> previous;  // guarded by mu

  void Stop() {
    ctx->Cancel();
    StopPrevious();
  }
  void StopPrevious() {
    std::shared_ptr<CaptureLink> p;
    {
      std::lock_guard lock(mu);
      p = std::move(previous);
    }
    if (p) p->Stop();
  }
  bool Replacing() {
    std::lock_guard lock(mu);
    return previous != nullptr;
  }
};

// A second encoder with the running capture's setting, started ahead of need. Its first
// picture (an IDR with the parameter sets) is held and nothing more is read, so FFmpeg waits on
// its output, idle, with a few pictures behind that one. Released, it writes the held picture,
// those behind it and then live ones: a fresh IDR without a process start.
struct HostAgent::Standby {
  std::shared_ptr<CaptureLink> link;
  int fps = 0;
  std::string bitrate;
  int height = 0;
  std::string encoder;
  Clock::time_point startedAt;

  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;       // guarded by mu: its first picture is held
  bool released = false;     // guarded by mu
  bool failed = false;       // guarded by mu: it ended before it was released
  std::uint64_t writer = 0;  // guarded by mu: its turn on the track, once released

  bool Matches(int f, const std::string& b, int h) const {
    return f == fps && b == bitrate && h == height;
  }
  bool Failed() {
    std::lock_guard lock(mu);
    return failed;
  }
  // Lets the held picture go, with the capture's turn on the track; returns whether it was
  // held already (otherwise its first picture goes out as soon as it comes).
  bool Release(std::uint64_t turn) {
    std::lock_guard lock(mu);
    released = true;
    writer = turn;
    cv.notify_all();
    return parked;
  }
  // For each unit of the standby's capture, before it is written: holds the first keyframe
  // until the release (true, with the turn) or the capture's end (false). Units before the
  // first keyframe are dropped.
  bool Hold(bool keyFrame, const ContextPtr& ctx, std::uint64_t& turn) {
    std::unique_lock lock(mu);
    if (!released) {
      if (parked || !keyFrame) return false;
      parked = true;
      const auto ready = Clock::now() - startedAt;
      lock.unlock();
      log::Printf("[capture] Codificatore di riserva pronto in {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(ready).count());
      lock.lock();
      cv.wait(lock, [&] { return released || ctx->Done(); });
      if (!released) return false;
    }
    turn = writer;
    return true;
  }
  // Wakes a Hold that waits (the capture's context was cancelled).
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

struct HostAgent::CaptureJob {
  std::shared_ptr<CaptureLink> link;
  std::shared_ptr<VideoTrack> track;
  int fps = 0;
  std::string bitrate;
  int height = 0;
  std::shared_ptr<ViewerNotices> viewer;
  std::shared_ptr<VideoControl> video;
  std::uint64_t writer = 0;  // its turn on the track: later restarts get higher numbers
  std::uint64_t gen = 0;
  std::string encoder;               // empty: the configured one
  std::shared_ptr<Standby> standby;  // set for the capture of a standby encoder
};

}  // namespace tessaran::webrtcagent
