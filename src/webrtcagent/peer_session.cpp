// The WebRTC session of an admitted offer: the peer connection with the screen track, the answer,
// trickled candidates, the capture starter, and the viewer's data channels with their health
// reports and control messages.
#include <atomic>
#include <optional>
#include <vector>

#include "capture.h"
#include "health.h"
#include "input.h"
#include "rtc_peer.h"
#include "task_group.h"
#include "video_control.h"
#include "viewer_notices.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {
constexpr auto kHealthInterval = std::chrono::seconds(2);
}  // namespace

// RTCP that the viewer sends back is consumed by the stack's own RTP session (receiver reports,
// keyframe requests), so there is no drain task to run here.
Error HostAgent::startWebRTC(const ContextPtr& ctx, const std::string& sdp) {
  // A new offer of the admitted viewer (a new peer connection after a network change, for
  // instance) keeps its admission.
  bool wasAdmitted = false;
  {
    std::lock_guard lock(sessMu);
    wasAdmitted = authed;
  }
  closeSession(true);

  // What the handlers share. Until the session exists (gen 0) they start nothing; afterwards
  // gen names it, and the agent refuses whatever they ask once another session is current.
  struct Shared {
    std::atomic<bool> captureStarted{false};
    std::mutex mu;
    std::shared_ptr<VideoTrack> track;  // guarded by mu; set once the session exists
    std::uint64_t gen = 0;              // guarded by mu; set with track
    bool startAsked = false;            // guarded by mu; asked for before the session existed
  };
  auto shared = std::make_shared<Shared>();
  const input::ScreenSize size = input::GetScreenSize();
  // The host's clipboard is watched while the viewer's control channel is open.
  auto watchClipboard = [](ViewerNotices& self) -> std::shared_ptr<void> {
    return std::make_shared<input::ClipboardWatcher>(
        [&self](const std::string& text) { self.Clipboard(text); });
  };
  // The video adapts to the link from the start, under the host's own setting.
  auto video = std::make_shared<VideoControl>(
      VideoControl::HostSetting{opts.FPS > 0 ? opts.FPS : 60,
                                opts.Bitrate.empty() ? "10M" : opts.Bitrate,
                                static_cast<int>(size.Height)},
      Clock::now());
  const VideoControl::Plan plan = video->Current();
  protocol::StreamInfo initial{plan.preset,  plan.fps,   plan.bitrate,
                               opts.Encoder, size.Width, size.Height};
  initial.Auto = plan.adaptive;
  initial.Source = capture::ScreenSourceFor(opts.Encoder);
  auto view = std::make_shared<ViewerNotices>(initial, watchClipboard);
  auto startCapture = [this, ctx, shared, view] {
    std::shared_ptr<VideoTrack> track;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(shared->mu);
      track = shared->track;
      gen = shared->gen;
      if (!track) shared->startAsked = true;
    }
    if (!track || shared->captureStarted.exchange(true)) return;
    startVideo(gen, ctx, track, view);
  };
  auto sessionGen = [shared] {
    std::lock_guard lock(shared->mu);
    return shared->gen;
  };

  PeerEvents ev;
  ev.onLocalCandidate = [this](const std::string& candidateInit) {
    protocol::SignalMessage m;
    m.Type = "ice";
    m.Candidate = candidateInit;
    (void)sendSignal(m);
  };
  ev.onConnectionState = [this, startCapture, sessionGen, shared](std::string_view state) {
    log::Printf("[webrtc] Stato connessione P2P: {}", state);
    if (std::uint64_t gen = sessionGen()) {
      std::lock_guard lock(sessMu);
      if (gen == sessGen) p2pConnected = state == "connected";
    }
    if (state == "connected") {
      startCapture();
    } else if (state == "disconnected" || state == "failed" || state == "closed") {
      // Only this session's capture: the late "closed" of a replaced connection must not stop
      // the capture of the session that took its place.
      if (std::uint64_t gen = sessionGen()) {
        stopCaptureOnly(gen);
        // A connection that comes back gets a new capture, which opens with a keyframe.
        if (state != "closed") shared->captureStarted = false;
        // The viewer can no longer send the releases of what it holds down.
        if (isCurrent(gen)) input::ReleaseAll();
      }
    }
  };
  ev.onKeyFrameRequest = [this, sessionGen] {
    if (std::uint64_t gen = sessionGen()) requestKeyFrame(gen);
  };
  ev.onDataChannel = [this, ctx, startCapture, sessionGen,
                      view](std::shared_ptr<ViewerChannel> ch) {
    log::Printf("[webrtc] DataChannel aperto: {}", ch->Label());
    startCapture();
    if (ch->Label() == "control") {
      auto healthCtx = Context::WithCancel(ctx);
      // The channel's handlers are dropped when the session closes, which ends this cycle.
      ch->OnOpen([this, healthCtx, ch, view] {
        tasks->Start([this, healthCtx, ch, view] {
          // What is streamed (and why not, when the capture failed already) comes first.
          view->Open([ch](std::string_view text) { return ch->SendText(text); });
          std::optional<std::vector<std::string>> addresses;
          auto sendReport = [this, &ch, &addresses] {
            const health::Snapshot snap = healthCol->Collect();
            // New addresses (another network, a new lease): the running pair may be gone, so
            // the viewer is asked for a new offer, as after a failure.
            if (addresses && snap.LANIPs != *addresses)
              askForNewOffer("indirizzi di rete cambiati");
            addresses = snap.LANIPs;
            if (!ch->IsOpen()) return;
            (void)ch->SendText(health::Encode(snap));
          };
          sendReport();
          while (!healthCtx->WaitFor(kHealthInterval)) sendReport();
        });
      });
      ch->OnClose([this, healthCtx, view, sessionGen] {
        healthCtx->Cancel();
        view->Close();
        // No release can come any more on the channel that carried the presses.
        if (isCurrent(sessionGen())) input::ReleaseAll();
      });
    }
    ch->OnMessage([this, sessionGen](std::string_view data) {
      protocol::ControlMessage msg;
      if (protocol::Decode(data, msg)) return;
      if (msg.Type == "viewer_stats") {
        noteViewerStats(sessionGen(), data);
        return;
      }
      handleControl(sessionGen(), msg);
    });
  };

  const IceSettings ice = sessionIceSettings();
  // Without TURN over TCP at first: when TURN over UDP does not answer (a network that lets no
  // UDP out), the viewer's next offer gets a session with it.
  const bool tcpHeldBack = HoldsBackTurnOverTCP(ice);
  // Told at once, on signalling: the viewer can say what to do about it.
  ev.onIceFailed = [this, sessionGen, tcpHeldBack](std::string_view cause) {
    const std::uint64_t gen = sessionGen();
    if (gen == 0 || !isCurrent(gen)) return;
    if (tcpHeldBack && cause == "turn_unreachable" && !turnOverTCP.exchange(true)) {
      askForNewOffer("TURN su UDP non raggiungibile, nuovo tentativo con TURN su TCP");
      return;
    }
    protocol::SignalMessage m;
    m.Type = "ice_failed";
    m.Cause = std::string(cause);
    m.Reason = std::string(IceFailureText(cause));
    (void)sendSignal(m);
  };

  PeerAnswer res = hooks.NewPeer ? hooks.NewPeer(sdp, std::move(ev))
                                 : AnswerWithGStreamer(sdp, ice, std::move(ev));
  if (res.Err) return res.Err;

  bool startNow = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(sessMu);
    pc = res.Conn;
    videoTrack = res.Track;
    viewer = view;
    this->video = video;
    parentCtx = ctx;
    std::lock_guard sharedLock(shared->mu);  // the only place both are held, in this order
    shared->track = res.Track;
    shared->gen = gen = ++sessGen;
    viewerStatsAt = {};
    startNow = shared->startAsked;
    authed = wasAdmitted;
  }
  if (startNow) startCapture();
  tasks->Start([this, gen, ctx] { linkTask(gen, ctx); });

  protocol::SignalMessage answer;
  answer.Type = "answer";
  answer.SDP = res.AnswerSDP;
  if (Error err = sendSignal(answer)) {
    closeSession();
    return err;
  }
  return {};
}

IceSettings HostAgent::sessionIceSettings() const {
  IceSettings ice = IceSettings::FromEnvironment();
  if (opts.IceServers) ice.servers = *opts.IceServers;
  ice.servers.insert(ice.servers.end(), relayIceServers.begin(), relayIceServers.end());
  ice.turnOverTCPWithUDP = turnOverTCP;
  ice.caFile = opts.CAFile;
  return ice;
}

void HostAgent::askForNewOffer(std::string_view why) {
  log::Printf("[host] {}: chiesta al viewer una nuova offerta (riavvio ICE)", why);
  protocol::SignalMessage m;
  m.Type = "ice_restart";
  m.Reason = std::string(why);
  (void)sendSignal(m);
}

}  // namespace tessaran::webrtcagent
