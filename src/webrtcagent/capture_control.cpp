// Capture control: at most one capture at a time, its single fallback to the software encoder,
// the writing of access units to the session's track, the quality presets, and the encoder
// restarts that answer the viewer's keyframe requests and the rate ladder's steps.
//
// FFmpeg can neither make a keyframe on request nor change its rate while it runs, so both
// take a new encoder: for a keyframe the standby one when it is ready, else a new process. The
// one it replaces keeps the track until the new one's first picture (always an IDR) is out:
// the viewer sees no gap, only the new encoder's delay.
#include "capture.h"
#include "capture_link.h"
#include "input.h"
#include "link_reading.h"
#include "log_throttle.h"
#include "task_group.h"
#include "video_control.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {
constexpr auto kLinkInterval = std::chrono::seconds(1);
// The viewer's statistics missing this long: the path to it may be gone.
constexpr auto kViewerSilence = std::chrono::seconds(4);
}  // namespace

void HostAgent::restartCapture(std::uint64_t gen, const ContextPtr& ctx,
                               const std::shared_ptr<VideoTrack>& track, int fps,
                               const std::string& bitrate, int height,
                               const std::shared_ptr<ViewerNotices>& viewer, bool handover) {
  CaptureJob job{nullptr, track, fps, bitrate, height, viewer, nullptr, 0, gen, {}, nullptr};
  std::shared_ptr<Standby> spare;
  {
    std::lock_guard lock(sessMu);
    // A late call of a session that has ended (the "connected" or data channel of a replaced
    // connection, a quality change racing closeSession) would leave FFmpeg running with no
    // session to stop it.
    if (gen != sessGen || !pc) return;
    job.link = std::make_shared<CaptureLink>(Context::WithCancel(ctx));
    job.video = video;
    if (video) job.writer = video->NewWriter();
    // Cancelling only signals: the replaced capture winds down on its own.
    if (capStop && handover && capLink) {
      std::lock_guard linkLock(job.link->mu);
      job.link->previous = capLink;
    } else if (capStop) {
      capStop();
    }
    capLink = job.link;
    capStop = [link = job.link] { link->Stop(); };
    // A standby encoder of another setting is of no use any more.
    if (standby && !standby->Matches(fps, bitrate, height)) spare = std::move(standby);
  }
  stopStandby(spare);
  if (job.video) job.video->RestartBegun(Clock::now());
  tasks->Start([this, job = std::move(job)] { captureTask(job); });
}

void HostAgent::startVideo(std::uint64_t gen, const ContextPtr& ctx,
                           const std::shared_ptr<VideoTrack>& track,
                           const std::shared_ptr<ViewerNotices>& view) {
  std::shared_ptr<VideoControl> vc;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen) return;
    vc = video;
  }
  if (!vc) {
    restartCapture(gen, ctx, track, opts.FPS, opts.Bitrate, 0, view, false);
    return;
  }
  const VideoControl::Plan p = vc->Current();
  restartCapture(gen, ctx, track, p.fps, p.bitrate, p.height, view, false);
}

void HostAgent::captureTask(const CaptureJob& job) {
  std::string encoder = job.encoder.empty() ? opts.Encoder : job.encoder;
  std::uint64_t writer = job.writer;
  // Shared by the first attempt and the fallback; the first attempt's reading has ended before
  // the fallback starts, so it needs no lock.
  std::uint64_t frames = 0;
  bool tookTrack = false;
  capture::Sink sink = [&](capture::AccessUnit unit) {
    if (job.standby && !job.standby->Hold(unit.IsKeyFrame, job.link->ctx, writer)) return;
    if (frames++ == 0) {
      log::Printf("[capture] Primo frame inviato su WebRTC (keyframe={}, {} KB)", unit.IsKeyFrame,
                  unit.Data.size() / 1024);
    }
    if (!job.video) {
      if (frames == 1) job.link->StopPrevious();
      (void)job.track->WriteSample(unit.Data.data(), unit.Data.size(), unit.Duration);
      return;
    }
    bool tookOver = false;
    {
      std::lock_guard lock(job.video->WriteMutex());
      if (!job.video->MayWrite(writer, unit.IsKeyFrame, tookOver)) return;
      if (tookOver) {
        job.link->StopPrevious();
        const auto took = job.video->FreshPicture(Clock::now());
        if (took > Clock::duration::zero()) {
          // What a replacement costs the viewer: the new encoder's start-up (or the release
          // of the standby one), to its first IDR.
          log::Printf("[capture] Nuovo codificatore pronto in {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        }
      }
      (void)job.track->WriteSample(unit.Data.data(), unit.Data.size(), unit.Duration);
    }
    // The switch is done: the next keyframe request finds a standby encoder for this setting.
    if (tookOver && !std::exchange(tookTrack, true)) startStandby(job.gen, encoder);
  };
  const CaptureRunner& run =
      hooks.Capture ? hooks.Capture
                    : CaptureRunner([](const ContextPtr& ctx, int fps, const std::string& bitrate,
                                       const std::string& enc, const capture::Sink& s, int height,
                                       bool standby) {
                        return capture::Stream(ctx, fps, bitrate, enc, s, height, standby);
                      });
  const ContextPtr& capCtx = job.link->ctx;
  if (capCtx->Done()) return;  // stopped before it began
  Context::Registration wake;
  if (job.standby) wake = capCtx->AfterFunc([spare = job.standby] { spare->Wake(); });
  Error err = run(capCtx, job.fps, job.bitrate, encoder, sink, job.height, job.standby != nullptr);
  if (capCtx->Done()) return;
  if (job.standby) {
    std::unique_lock lock(job.standby->mu);
    if (!job.standby->released) {
      // Not in use yet: nobody waits for it, and the next change starts another.
      job.standby->failed = true;
      lock.unlock();
      log::Printf("[capture] Codificatore di riserva terminato: {}",
                  err ? err.Text() : std::string("uscito"));
      return;
    }
  }
  if (err) {
    log::Printf("[capture] Errore pipeline ({}), provo fallback x264: {}", encoder, err.Text());
    if (job.viewer) job.viewer->EncoderChanged("x264", capture::ScreenSourceFor("x264"));
    encoder = "x264";
    err = run(capCtx, job.fps, job.bitrate, "x264", sink, job.height, job.standby != nullptr);
    if (capCtx->Done()) return;
    if (err) log::Printf("[capture] Errore pipeline (x264): {}", err.Text());
  }
  // The capture it was to replace goes on: the picture stays, only the change did not happen.
  if (job.link->Replacing()) return;
  // No video comes any more: the viewer is told why (FFmpeg's own text stays in the log).
  if (job.viewer) job.viewer->CaptureFailed(capture::DescribeFailure(err));
}

void HostAgent::stopCaptureOnly(std::uint64_t gen) {
  std::function<void()> stop;
  std::shared_ptr<Standby> spare;
  {
    std::lock_guard lock(sessMu);
    // A late state report of a replaced connection leaves the current capture alone.
    if (gen != sessGen) return;
    stop = std::move(capStop);
    capStop = nullptr;
    spare = std::move(standby);
    standby.reset();
  }
  if (stop) stop();
  stopStandby(spare);
}

namespace {

protocol::StreamInfo describe(const VideoControl::Plan& p, const std::string& encoder) {
  const input::ScreenSize size = input::GetScreenSize();
  std::int64_t width = size.Width, height = size.Height;
  if (p.height > 0 && size.Height > 0) {
    // The scaler keeps the aspect ratio with an even width.
    width = (size.Width * p.height / size.Height) / 2 * 2;
    height = p.height;
  }
  protocol::StreamInfo info{p.preset, p.fps, p.bitrate, encoder, width, height};
  info.Reason = p.reason;
  info.Auto = p.adaptive;
  info.Source = capture::ScreenSourceFor(encoder);
  return info;
}

}  // namespace

void HostAgent::changeQuality(std::uint64_t gen, const std::string& preset) {
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<ViewerNotices> view;
  std::shared_ptr<VideoControl> vc;
  ContextPtr ctx;
  {
    std::lock_guard lock(sessMu);
    if (gen != sessGen) return;  // asked for on a session that has ended
    track = videoTrack;
    view = viewer;
    vc = video;
    ctx = parentCtx;
  }
  if (!track || !ctx || !vc) return;
  const VideoControl::Plan p = vc->SetPreset(preset, Clock::now());
  if (auto more = qualityLog->Allow(Clock::now())) {
    log::Printf("[capture] Cambio qualità live richiesto: {} ({} fps, {}){}", preset, p.fps,
                p.bitrate, *more);
  }
  if (view) view->Streaming(describe(p, opts.Encoder));
  // If the session ends meanwhile, the generation no longer matches and nothing starts.
  restartCapture(gen, ctx, track, p.fps, p.bitrate, p.height, view, true);
}

void HostAgent::requestKeyFrame(std::uint64_t gen) {
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<ViewerNotices> view;
  std::shared_ptr<VideoControl> vc;
  ContextPtr ctx;
  {
    std::lock_guard lock(sessMu);
    // Only a running capture of the current session is renewed; a stopped one starts afresh
    // (with a keyframe) when the connection returns.
    if (gen == 0 || gen != sessGen || !capStop) return;
    track = videoTrack;
    view = viewer;
    vc = video;
    ctx = parentCtx;
  }
  if (!track || !ctx || !vc || !vc->TakeKeyFrameRequest(Clock::now())) return;
  const VideoControl::Plan p = vc->Current();
  if (releaseStandby(gen, p.fps, p.bitrate, p.height)) return;
  log::Print("[capture] Keyframe richiesto dal viewer: riavvio del codificatore");
  restartCapture(gen, ctx, track, p.fps, p.bitrate, p.height, view, true);
}

void HostAgent::noteViewerStats(std::uint64_t gen, std::string_view json) {
  std::shared_ptr<VideoControl> vc;
  {
    std::lock_guard lock(sessMu);
    if (gen == 0 || gen != sessGen) return;
    vc = video;
    viewerStatsAt = Clock::now();
  }
  if (!vc) return;
  ViewerStats stats;
  if (!DecodeViewerStats(json, stats)) {
    if (vc->ShouldLogBadStats(Clock::now())) {
      log::Print("[webrtc] Statistiche del viewer non valide: scartate");
    }
    return;
  }
  (void)vc->NoteViewerStats(stats, Clock::now());
}

void HostAgent::linkTask(std::uint64_t gen, const ContextPtr& ctx) {
  bool rtcpSeen = false;
  int playoutMs = 0, playoutMinMs = 0;
  std::int64_t lastNacks = -1;
  LinkReading reading;
  bool reportsFlowing = true;
  Clock::time_point probedFor{};  // the last statistics before the silence already probed
  while (!ctx->WaitFor(kLinkInterval)) {
    std::shared_ptr<PeerConnection> conn;
    std::shared_ptr<VideoTrack> track;
    std::shared_ptr<ViewerNotices> view;
    std::shared_ptr<VideoControl> vc;
    ContextPtr parent;
    bool capturing = false;
    Clock::time_point statsAt{};
    {
      std::lock_guard lock(sessMu);
      if (gen != sessGen || !pc) return;
      conn = pc;
      track = videoTrack;
      view = viewer;
      vc = video;
      parent = parentCtx;
      capturing = static_cast<bool>(capStop);
      statsAt = viewerStatsAt;
    }
    // The viewer's statistics come every second on the data channel; when they stop, the
    // path may be gone with the home's public address, and the signalling connection with it.
    // A message now lets the server's reset show at once, so that the viewer's new offer finds
    // the host registered again, instead of waiting for the next keep-alive.
    if (statsAt != Clock::time_point{} && statsAt != probedFor &&
        Clock::now() - statsAt > kViewerSilence) {
      probedFor = statsAt;
      protocol::SignalMessage ping;
      ping.Type = "ping";
      (void)sendSignal(ping);
    }
    if (!vc || !capturing) continue;
    const PeerConnection::LinkStats s = conn->ReadLinkStats();
    if (!rtcpSeen && s.rttMs >= 0) {
      rtcpSeen = true;
      log::Printf(
          "[webrtc] Rapporti RTCP dal viewer: rtt {:.0f} ms, jitter {:.1f} ms, perdita {:.1f}%",
          s.rttMs, s.jitterMs, s.lossPct);
    }
    const auto now = Clock::now();
    const LinkReading::Look look = reading.Next(
        {s.reportedSeq, s.packetsLost, s.reportClock, s.bytesSent, s.videoBytes, s.videoPackets},
        now);
    const bool nacked = s.nacks >= 0 && lastNacks >= 0 && s.nacks > lastNacks;
    if (s.nacks >= 0) lastNacks = s.nacks;
    // Unknown counts as heard: only a report that says nothing new is silence.
    if (!look.newReport && reportsFlowing) {
      log::Print("[webrtc] Nessun rapporto nuovo dal viewer: la qualità resta invariata");
    }
    reportsFlowing = look.newReport;
    VideoControl::Rtcp rtcp;
    rtcp.rttMs = s.rttMs;
    rtcp.jitterMs = s.jitterMs;
    // The running count of lost packets when a new report gives one; the report's own
    // fraction otherwise.
    rtcp.lossPct = look.lossPct >= 0 ? look.lossPct : (look.newReport ? s.lossPct : -1);
    rtcp.sentKbps = look.sentKbps;
    rtcp.deliveredKbps = look.deliveredKbps;
    rtcp.retransmitted = nacked;
    rtcp.newReport = look.newReport;
    const auto plan = vc->OnLinkReport(rtcp, now);
    if (const int ms = vc->PlayoutDelayMaxMs(), min = vc->PlayoutDelayMinMs();
        ms != playoutMs || min != playoutMinMs) {
      if (ms != playoutMs) log::Printf("[webrtc] Attesa massima per le ritrasmissioni: {} ms", ms);
      if (min != playoutMinMs) {
        log::Printf("[webrtc] Ritardo di visualizzazione per le ritrasmissioni: {} ms", min);
      }
      playoutMs = ms;
      playoutMinMs = min;
      conn->SetPlayoutDelay(std::chrono::milliseconds(min), std::chrono::milliseconds(ms));
    }
    if (!plan || !track || !parent) continue;
    log::Printf("[capture] Qualità automatica: {} ({} fps, {}{})", plan->reason, plan->fps,
                plan->bitrate, plan->height > 0 ? fmt::format(", {}p", plan->height) : "");
    log::Printf(
        "[webrtc] Collegamento: rtt {:.0f} ms, jitter {:.1f} ms, perdita {:.1f}%, inviati {:.0f} "
        "kbit/s, arrivati {:.0f} kbit/s",
        rtcp.rttMs, rtcp.jitterMs, rtcp.lossPct, rtcp.sentKbps, rtcp.deliveredKbps);
    if (view) view->Streaming(describe(*plan, opts.Encoder));
    restartCapture(gen, parent, track, plan->fps, plan->bitrate, plan->height, view, true);
  }
}

}  // namespace tessaran::webrtcagent
