// The WebRTC session of an admitted offer: the peer connection with the screen track, the answer,
// trickled candidates, the capture starter, and the viewer's data channels with their health
// reports and control messages.
#include <atomic>

#include "health.h"
#include "input.h"
#include "rtc_peer.h"
#include "task_group.h"
#include "viewer_channel.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

// The agent's view of a GStreamer peer session.
class GstPeerConnection : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<PeerSession> s) : session(std::move(s)) {}
  ~GstPeerConnection() override { session->Close(); }

  Error AddIceCandidate(const CandidateInit& c) override {
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    if (c.HasSDPMid) mid = c.SDPMid;
    if (c.HasSDPMLineIndex) index = c.SDPMLineIndex;
    return session->AddRemoteCandidate(c.Candidate, mid, index);
  }
  void Close() override { session->Close(); }

 private:
  std::shared_ptr<PeerSession> session;
};

class GstVideoTrack : public VideoTrack {
 public:
  explicit GstVideoTrack(std::shared_ptr<H264Track> t) : track(std::move(t)) {}
  Error WriteSample(const std::uint8_t* data, std::size_t size,
                    std::chrono::nanoseconds duration) override {
    return track->WriteSample(data, size, duration);
  }

 private:
  std::shared_ptr<H264Track> track;
};

constexpr auto kHealthInterval = std::chrono::seconds(2);

}  // namespace

// RTCP that the viewer sends back is consumed by the stack's own RTP session (receiver reports,
// keyframe requests), so there is no drain task to run here.
Error HostAgent::startWebRTC(const ContextPtr& ctx, const std::string& sdp) {
  closeSession();

  // What the handlers share: the capture starter runs once per session.
  struct Shared {
    std::atomic<bool> captureStarted{false};
    std::mutex mu;
    std::shared_ptr<VideoTrack> track;   // guarded by mu; set once the session exists
    std::weak_ptr<PeerConnection> conn;  // guarded by mu; set with track
  };
  auto shared = std::make_shared<Shared>();
  const input::ScreenSize size = input::GetScreenSize();
  // The host's clipboard is watched while the viewer's control channel is open.
  auto watchClipboard = [](ViewerChannel& self) -> std::shared_ptr<void> {
    return std::make_shared<input::ClipboardWatcher>(
        [&self](const std::string& text) { self.Clipboard(text); });
  };
  auto view = std::make_shared<ViewerChannel>(
      protocol::StreamInfo{"", opts.FPS, opts.Bitrate, opts.Encoder, size.Width, size.Height},
      watchClipboard);
  auto startCapture = [this, ctx, shared, view] {
    std::shared_ptr<VideoTrack> track;
    {
      std::lock_guard lock(shared->mu);
      track = shared->track;
    }
    if (!track || shared->captureStarted.exchange(true)) return;
    restartCapture(ctx, track, opts.FPS, opts.Bitrate, view);
  };

  PeerSession::Callbacks cb;
  cb.onLocalCandidate = [this](const std::string& candidateInit) {
    protocol::SignalMessage m;
    m.Type = "ice";
    m.Candidate = candidateInit;
    (void)sendSignal(m);
  };
  cb.onConnectionState = [this, startCapture, shared](std::string_view state) {
    log::Printf("[webrtc] Stato connessione P2P: {}", state);
    if (state == "connected") {
      startCapture();
    } else if (state == "disconnected" || state == "failed" || state == "closed") {
      // Only while this connection is still the session's: a late report of a replaced
      // connection must not stop the capture of the session that took its place.
      std::shared_ptr<PeerConnection> mine;
      {
        std::lock_guard lock(shared->mu);
        mine = shared->conn.lock();
      }
      bool current = false;
      {
        std::lock_guard lock(sessMu);
        current = mine && pc == mine;
      }
      if (current) stopCaptureOnly();
    }
  };
  cb.onDataChannel = [this, ctx, startCapture, view](std::shared_ptr<DataChannel> ch) {
    log::Printf("[webrtc] DataChannel aperto: {}", ch->Label());
    startCapture();
    if (ch->Label() == "control") {
      auto healthCtx = Context::WithCancel(ctx);
      // The channel's handlers are dropped when the session closes, which ends this cycle.
      ch->OnOpen([this, healthCtx, ch, view] {
        tasks->Start([this, healthCtx, ch, view] {
          // What is streamed (and why not, when the capture failed already) comes first.
          view->Open([ch](std::string_view text) { return ch->SendText(text); });
          auto sendReport = [this, &ch] {
            if (!ch->IsOpen()) return;
            (void)ch->SendText(health::Encode(healthCol->Collect()));
          };
          sendReport();
          while (!healthCtx->WaitFor(kHealthInterval)) sendReport();
        });
      });
      ch->OnClose([healthCtx, view] {
        healthCtx->Cancel();
        view->Close();
      });
    }
    ch->OnMessage([this](std::string_view data) {
      protocol::ControlMessage msg;
      if (protocol::Decode(data, msg)) return;
      handleControl(msg);
    });
  };

  auto res = PeerSession::Answer(sdp, IceSettings::FromEnvironment(), std::move(cb));
  if (res.err) return res.err;

  auto conn = std::make_shared<GstPeerConnection>(res.session);
  auto track = std::make_shared<GstVideoTrack>(res.session->Track());
  {
    std::lock_guard lock(shared->mu);
    shared->track = track;
    shared->conn = conn;
  }
  {
    std::lock_guard lock(sessMu);
    pc = conn;
    videoTrack = track;
    viewer = view;
    parentCtx = ctx;
  }

  protocol::SignalMessage answer;
  answer.Type = "answer";
  answer.SDP = res.answerSDP;
  if (Error err = sendSignal(answer)) {
    closeSession();
    return err;
  }
  return {};
}

}  // namespace tessaran::webrtcagent
