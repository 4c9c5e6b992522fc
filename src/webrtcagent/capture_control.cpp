// Capture control: at most one capture at a time, its single fallback to the software encoder,
// the writing of access units to the session's track, and the live quality presets.
#include "capture.h"
#include "input.h"
#include "task_group.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

struct Preset {
  int fps;
  const char* bitrate;
  const char* name;  // "" for any name that is not a preset
};

Preset lookupPreset(const std::string& name) {
  if (name == "light") return {30, "3M", "light"};
  if (name == "balanced") return {60, "8M", "balanced"};
  if (name == "ultra") return {60, "14M", "ultra"};
  return {60, "10M", ""};
}

}  // namespace

void HostAgent::restartCapture(std::uint64_t gen, const ContextPtr& ctx,
                               const std::shared_ptr<VideoTrack>& track, int fps,
                               const std::string& bitrate,
                               const std::shared_ptr<ViewerNotices>& viewer) {
  ContextPtr capCtx;
  {
    std::lock_guard lock(sessMu);
    // A late call of a session that has ended (the "connected" or data channel of a replaced
    // connection, a quality change racing closeSession) would leave FFmpeg running with no
    // session to stop it.
    if (gen != sessGen || !pc) return;
    // Cancelling only signals: the replaced capture winds down on its own.
    if (capStop) capStop();
    capCtx = Context::WithCancel(ctx);
    capStop = [c = capCtx] { c->Cancel(); };
  }
  tasks->Start([this, capCtx, track, fps, bitrate, viewer] {
    captureTask(capCtx, track, fps, bitrate, viewer);
  });
}

void HostAgent::captureTask(const ContextPtr& capCtx, const std::shared_ptr<VideoTrack>& track,
                            int fps, const std::string& bitrate,
                            const std::shared_ptr<ViewerNotices>& viewer) {
  const std::string encoder = opts.Encoder;
  // Shared by the first attempt and the fallback; the first attempt's reading has ended before
  // the fallback starts, so it needs no lock.
  std::uint64_t frames = 0;
  capture::Sink sink = [&frames, &track](capture::AccessUnit unit) {
    if (frames++ == 0) {
      log::Printf("[capture] Primo frame inviato su WebRTC (keyframe={}, {} KB)", unit.IsKeyFrame,
                  unit.Data.size() / 1024);
    }
    (void)track->WriteSample(unit.Data.data(), unit.Data.size(), unit.Duration);
  };
  const CaptureRunner& run = opts.Tuning.Capture ? opts.Tuning.Capture : capture::Stream;
  if (capCtx->Done()) return;  // stopped before it began
  Error err = run(capCtx, fps, bitrate, encoder, sink);
  if (capCtx->Done()) return;
  if (err) {
    log::Printf("[capture] Errore pipeline ({}), provo fallback x264: {}", encoder, err.Text());
    if (viewer) viewer->EncoderChanged("x264", capture::ScreenSourceFor("x264"));
    err = run(capCtx, fps, bitrate, "x264", sink);
    if (capCtx->Done()) return;
    if (err) log::Printf("[capture] Errore pipeline (x264): {}", err.Text());
  }
  // No video comes any more: the viewer is told why (FFmpeg's own text stays in the log).
  if (viewer) viewer->CaptureFailed(capture::DescribeFailure(err));
}

void HostAgent::stopCaptureOnly(std::uint64_t gen) {
  std::function<void()> stop;
  {
    std::lock_guard lock(sessMu);
    // A late state report of a replaced connection leaves the current capture alone.
    if (gen != sessGen) return;
    stop = std::move(capStop);
    capStop = nullptr;
  }
  if (stop) stop();
}

void HostAgent::changeQuality(std::uint64_t gen, const std::string& preset) {
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<ViewerNotices> view;
  ContextPtr ctx;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen) return;  // asked for on a session that has ended
    track = videoTrack;
    view = viewer;
    ctx = parentCtx;
  }
  if (!track || !ctx) return;
  const Preset p = lookupPreset(preset);
  log::Printf("[capture] Cambio qualità live richiesto: {} ({} fps, {})", preset, p.fps, p.bitrate);
  if (view) {
    const input::ScreenSize size = input::GetScreenSize();
    view->Streaming({p.name, p.fps, p.bitrate, opts.Encoder, size.Width, size.Height,
                     capture::ScreenSourceFor(opts.Encoder)});
  }
  // If the session ends meanwhile, the generation no longer matches and nothing starts.
  restartCapture(gen, ctx, track, p.fps, p.bitrate, view);
}

}  // namespace tessaran::webrtcagent
