// The standby encoder: started once a capture has taken the track over, released to answer a
// keyframe request, replaced when the setting changes, stopped with the session.
//
// A new FFmpeg needs 0.3-1.5 s to its first picture, nearly all of it the process starting and
// opening the screen; a parked one has done that already. Parked, it costs its memory and no
// CPU: it sleeps in a write to a pipe that nobody reads.
#include "capture_link.h"
#include "task_group.h"

namespace tessaran::webrtcagent {

void HostAgent::startStandby(std::uint64_t gen, const std::string& encoder) {
  if (hooks.NoStandby) return;
  ContextPtr ctx;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen || !parentCtx) return;
    ctx = parentCtx;
  }
  // Not at once: the start of a process takes a core for a while, and the first seconds of a
  // new capture (a viewer catching up after a loss, the ladder's first looks) should not share
  // the machine with it.
  tasks->Start([this, gen, encoder, ctx] {
    if (ctx->WaitFor(hooks.Time.StandbyDelay)) return;
    runStandby(gen, encoder);
  });
}

void HostAgent::runStandby(std::uint64_t gen, const std::string& encoder) {
  CaptureJob job;
  std::shared_ptr<Standby> old;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen || !pc || !capStop || !video || !videoTrack || !parentCtx) return;
    const VideoControl::Plan p = video->Current();
    if (standby && standby->Matches(p.fps, p.bitrate, p.height) && standby->encoder == encoder &&
        !standby->Failed()) {
      return;  // one with this setting is there already
    }
    old = std::move(standby);
    auto spare = std::make_shared<Standby>();
    spare->link = std::make_shared<CaptureLink>(Context::WithCancel(parentCtx));
    spare->fps = p.fps;
    spare->bitrate = p.bitrate;
    spare->height = p.height;
    spare->encoder = encoder;
    spare->startedAt = Clock::now();
    standby = spare;
    job = CaptureJob{spare->link, videoTrack, p.fps, p.bitrate, p.height, viewer,
                     video,       0,          gen,   encoder,   spare};
  }
  stopStandby(old);
  tasks->Start([this, job = std::move(job)] { captureTask(job); });
}

bool HostAgent::releaseStandby(std::uint64_t gen, int fps, const std::string& bitrate, int height) {
  std::shared_ptr<Standby> spare;
  std::shared_ptr<VideoControl> vc;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen || !capStop || !video || !standby) return false;
    if (!standby->Matches(fps, bitrate, height) || standby->Failed()) return false;
    spare = std::move(standby);
    standby.reset();
    vc = video;
    turn = vc->NewWriter();
    // The running capture keeps the track until the standby's picture is out.
    {
      std::lock_guard linkLock(spare->link->mu);
      spare->link->previous = capLink;
    }
    capLink = spare->link;
    capStop = [link = spare->link] { link->Stop(); };
  }
  vc->RestartBegun(Clock::now());
  if (spare->Release(turn)) {
    log::Print("[capture] Keyframe richiesto dal viewer: codificatore di riserva");
  } else {
    // Still starting: its first picture goes out as soon as it comes, sooner than a new one's.
    log::Print("[capture] Keyframe richiesto dal viewer: codificatore di riserva in avvio");
  }
  return true;
}

void HostAgent::stopStandby(const std::shared_ptr<Standby>& spare) {
  if (spare) spare->link->Stop();
}

}  // namespace tessaran::webrtcagent
