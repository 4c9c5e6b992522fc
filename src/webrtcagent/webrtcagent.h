// The host agent: keeps the host registered with the signalling service, admits one viewer at a
// time and runs its remote session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "core.h"
#include "protocol.h"

namespace tessaran::health {
class Collector;
}
namespace tessaran::notice {
class Notice;
}

namespace tessaran::webrtcagent {

struct PeerEvents;
struct PeerAnswer;
// Builds a session's peer connection for an offer, with every handler of events in place
// before the offer is applied.
using PeerFactory = std::function<PeerAnswer(const std::string& offerSDP, PeerEvents events)>;
// Runs one capture into sink until ctx is cancelled or the encoder ends (capture::Stream).
// height 0 keeps the screen's size; standby: the capture of a standby encoder, whose sink holds
// its first picture until it is wanted.
using CaptureRunner = std::function<Error(const ContextPtr& ctx, int fps,
                                          const std::string& bitrate, const std::string& encoder,
                                          const capture::Sink& sink, int height, bool standby)>;

// The agent's settings, copied whole into the agent.
struct Options {
  std::string SignalingURL;  // "ws://..." or "wss://..."
  std::string Code;          // nine digits
  std::string PIN;           // empty: no PIN required
  int FPS = 0;
  std::string Bitrate;  // FFmpeg notation, e.g. "8M"
  std::string Encoder;
  // The installation's secret (protocol::LoadOrCreateHostSecret); when not empty the host
  // proves itself to the signalling service with HostKeyProof in header
  // protocol::kHostKeyHeader, so that nobody else can take the host slot of its code.
  std::string HostSecret;
  // The ICE servers of the host's own configuration; absent means those of the environment
  // (TESSARAN_ICE_SERVERS) or the built-in STUN servers. The relay's list ("ice_servers") is
  // used on top of them.
  std::optional<std::vector<protocol::IceServer>> IceServers;
  // A PEM file of extra trusted certificate authorities for "wss://", used besides the
  // system's store.
  std::string CAFile;
  // A viewer is admitted only once the person at the PC has clicked "Consenti" on the notice
  // (after the PIN, when there is one).
  bool Ask = false;
};

// The agent's timings: the defaults are the product's; tests shorten them.
struct Timings {
  // Wrong PINs from one address: the PINFreeFailures-th locks "auth" for PINLockBase, each
  // further one doubles the lock up to PINLockMax. The count is forgotten after a correct
  // PIN or PINForgetAfter without a wrong one.
  int PINFreeFailures = 3;
  std::chrono::milliseconds PINLockBase{5000};
  std::chrono::milliseconds PINLockMax{300000};
  std::chrono::milliseconds PINForgetAfter{3600000};
  std::chrono::milliseconds KeepAlive{25000};
  std::chrono::milliseconds ReconnectDelay{2000};
  std::chrono::milliseconds HandshakeTimeout{45000};
  // How long the question of Ask waits for a click before the viewer is refused.
  std::chrono::milliseconds AskTimeout{30000};
  // A signalling connection quiet for half of PongTimeout is sent a WebSocket ping; one that
  // stays quiet for the whole of it is taken for dead.
  std::chrono::milliseconds PongTimeout{40000};
  // How long after a capture has taken the track over its standby encoder starts.
  std::chrono::milliseconds StandbyDelay{2000};
};

// What only tests change: shorter timings, and stand-ins for the peer connection and the
// capture. The defaults (empty hooks) are the real ones: webrtcbin and FFmpeg.
struct TestHooks {
  Timings Time;
  PeerFactory NewPeer;
  CaptureRunner Capture;
  // No standby encoder beside the running capture (tests that count captures).
  bool NoStandby = false;
};

// The peer connection of a session, as the agent sees it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // A remote candidate in the candidate-init form; an error when the stack rejects it.
  using CandidateInit = protocol::CandidateInit;
  virtual Error AddIceCandidate(const CandidateInit& c) = 0;
  // The ordinary close: no waiting for pending data channel traffic.
  virtual void Close() = 0;
  // Whether an offer is a new one of this connection with new ICE credentials (an ICE restart
  // after a change of network): the same SDP session, certificate and media.
  virtual bool RestartsIce(const std::string& /*offerSDP*/) { return false; }
  // Applies such an offer in place, the answer in answerSDP; an error when it is not one or the
  // stack refuses it.
  virtual Error Reanswer(const std::string& /*offerSDP*/, std::string& /*answerSDP*/) {
    return Error("rinegoziazione non disponibile");
  }

  // What the viewer's receiver reports say about the video; negative when not known. May wait
  // up to a second for the stack: never called from its callbacks.
  struct LinkStats {
    double rttMs = -1;
    double jitterMs = -1;
    double lossPct = -1;
    std::int64_t nacks = -1, plis = -1, retransmitted = -1;
    std::int64_t bytesSent = -1;  // of the video and its retransmissions, so far
    // The highest sequence number the last receiver report acknowledged: it stands still while
    // no report comes or nothing reaches the viewer.
    std::int64_t reportedSeq = -1;
    std::int64_t packetsLost = -1;                    // as that report counts them, so far
    std::int64_t videoBytes = -1, videoPackets = -1;  // of the video alone, so far
    // When that report arrived, in 1/65536 s on a clock of ours that wraps at 2^32; -1 when
    // not known.
    std::int64_t reportClock = -1;
  };
  virtual LinkStats ReadLinkStats() { return {}; }
  // How long the viewer should hold every frame (0 on a clean link) and how long it may hold
  // one to wait for a retransmission (0: show it at once).
  virtual void SetPlayoutDelay(std::chrono::milliseconds /*min*/,
                               std::chrono::milliseconds /*max*/) {}
};

// The session's outgoing video track (fed by the capture).
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // One whole access unit as one sample; safe from several threads at once. Keeps accepting
  // (and dropping) samples after its session has closed.
  virtual Error WriteSample(const std::uint8_t* data, std::size_t size,
                            std::chrono::nanoseconds duration) = 0;
};

// A data channel that the viewer opened, as the agent sees it. Its handlers run on the stack's
// thread, one at a time; the open handler runs once, also when the channel was already open
// when it was set.
class ViewerChannel {
 public:
  virtual ~ViewerChannel() = default;
  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;
  virtual Error SendText(std::string_view text) = 0;
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  // data is the message's bytes, whether it was sent as text or as binary.
  virtual void OnMessage(std::function<void(std::string_view data)> fn) = 0;
};

// What a session's peer connection reports, on the stack's threads.
struct PeerEvents {
  // One local candidate as a candidate-init JSON object; never for the end of gathering.
  std::function<void(const std::string& candidateInit)> onLocalCandidate;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::function<void(std::string_view state)> onConnectionState;
  std::function<void(std::shared_ptr<ViewerChannel>)> onDataChannel;
  // The viewer lost a picture and asks for a keyframe (PLI or FIR); must not block.
  std::function<void()> onKeyFrameRequest;
  // ICE failed: "no_turn", "turn_unreachable", "udp_blocked" or "unknown". At most once.
  std::function<void(std::string_view cause)> onIceFailed;
};

// A peer connection that has applied the offer and its own answer; or the error that stopped
// it (then nothing else is set).
struct PeerAnswer {
  std::shared_ptr<PeerConnection> Conn;
  std::shared_ptr<VideoTrack> Track;
  std::string AnswerSDP;
  Error Err;
};

class SignalConn;
class ViewerNotices;
class VideoControl;
class PINLockout;
class LogThrottle;
struct IceSettings;

class HostAgent : public std::enable_shared_from_this<HostAgent> {
 public:
  ~HostAgent();
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // Keeps the host registered until ctx is cancelled; always returns an empty error.
  Error Run(const ContextPtr& ctx);

  const std::string& HostName() const { return hostName; }

 private:
  friend std::shared_ptr<HostAgent> NewHostAgent(const Options& opts, const TestHooks& hooks);
  HostAgent(const Options& opts, const TestHooks& hooks);

  // Signalling connection (client side).
  Error connectOnce(const ContextPtr& ctx);
  Error sendSignal(const protocol::SignalMessage& msg);

  // Admission and negotiation.
  void handleSignal(const ContextPtr& ctx, const protocol::SignalMessage& msg);
  // Ends the session or admission there is; true when there was one. keepNotice leaves the
  // notice on the PC's screen (a new session of the same viewer follows at once).
  bool closeSession(bool keepNotice = false);

  // A viewer as the host knows it: where it is, the challenge it was sent, the certificate it
  // proved with the PIN (its next offer must carry it) and the question on the notice it
  // waits for. The current viewer holds the session; the pending one waits for admission
  // while the current one goes on.
  struct ViewerSlot {
    bool present = false;
    std::string addr;
    std::string nonce;
    std::string fingerprint;
    std::uint64_t askId = 0;
  };
  void viewerJoined(const protocol::SignalMessage& msg);
  void viewerLeft(const protocol::SignalMessage& msg);
  void handleAuth(const protocol::SignalMessage& msg);
  void handleOffer(const ContextPtr& ctx, const protocol::SignalMessage& msg);
  void sendChallenge(bool pending);
  void sendAuthFail(bool pending, const std::string& reason);
  // The PIN (or its absence) let the viewer through: admitted now, or after the click.
  void admitOrAsk(bool pending);
  void askAnswered(std::uint64_t id, bool allowed, bool timedOut);
  void admit(bool pending);
  // The person at the PC clicked "Termina".
  void endedAtThePC();
  // How the notice and the log name where a viewer is.
  std::string describeAddr(const std::string& addr) const;
  void handleRemoteCandidate(const protocol::SignalMessage& msg);
  // The relay's ICE servers ("ice_servers"), kept for the next session.
  void handleRelayIceServers(const protocol::SignalMessage& msg);
  // At the end of a signalling connection: true (and the session marked as carried over) when
  // the session's peer connection is up, so that it outlives the connection.
  bool keepSessionWithoutSignalling();
  // On a viewer's arrival: true when it finds a carried-over session running (which then stays);
  // consumes the mark either way.
  bool viewerBackAfterReconnect();

  // The WebRTC session: builds the peer connection for an offer and sends the answer.
  Error startWebRTC(const ContextPtr& ctx, const std::string& sdp);
  // The ICE servers of a new session: the host's own, then the relay's (reading task only).
  IceSettings sessionIceSettings() const;
  // A new offer of the viewer of the running session that restarts ICE on its connection:
  // answered in place (no new PIN, the capture goes on). False when it is not one, so that it
  // goes the way of any offer; true when it was answered or dropped for coming too often.
  bool restartIceInPlace(const std::string& sdp);
  // Asks the viewer for a new offer ("ice_restart" on signalling), logging why.
  void askForNewOffer(std::string_view why);

  // Capture control: one capture at a time, fed to the session's track.
  // A capture is started, replaced or stopped only on behalf of the session that is current
  // (gen == sessGen under sessMu); a session that has ended is refused. Failures and the
  // fallback are reported to viewer.
  // With handover, the capture it replaces keeps the track until the new one delivers its
  // first keyframe (no gap in the picture); without, it is stopped at once. height 0 keeps the
  // screen's size.
  void restartCapture(std::uint64_t gen, const ContextPtr& ctx,
                      const std::shared_ptr<VideoTrack>& track, int fps, const std::string& bitrate,
                      int height, const std::shared_ptr<ViewerNotices>& viewer, bool handover);
  // Starts the capture of session gen with the setting its video control holds.
  void startVideo(std::uint64_t gen, const ContextPtr& ctx,
                  const std::shared_ptr<VideoTrack>& track,
                  const std::shared_ptr<ViewerNotices>& viewer);
  void stopCaptureOnly(std::uint64_t gen);
  void changeQuality(std::uint64_t gen, const std::string& preset);
  // The viewer asked for a keyframe: a fresh one from a restarted encoder, coalesced.
  void requestKeyFrame(std::uint64_t gen);
  // The viewer's statistics message of session gen.
  void noteViewerStats(std::uint64_t gen, std::string_view json);
  // Once a second while session gen lasts: reads the link and moves the rate ladder.
  void linkTask(std::uint64_t gen, const ContextPtr& ctx);
  struct CaptureJob;
  void captureTask(const CaptureJob& job);
  // The standby encoder of session gen: a second capture with the current setting, held after
  // its first picture. Started once a capture has taken the track over (unless one with that
  // setting runs already); released on a keyframe request; stopped with the session.
  struct Standby;
  void startStandby(std::uint64_t gen, const std::string& encoder);
  void runStandby(std::uint64_t gen, const std::string& encoder);
  // Hands the track over to the standby encoder when it has the setting of plan; false when
  // there is none to use (the caller restarts the encoder).
  bool releaseStandby(std::uint64_t gen, int fps, const std::string& bitrate, int height);
  static void stopStandby(const std::shared_ptr<Standby>& spare);
  // A control message from the data channels of session gen; dropped once that session has
  // ended.
  void handleControl(std::uint64_t gen, const protocol::ControlMessage& msg);
  bool isCurrent(std::uint64_t gen);

  const Options opts;
  const TestHooks hooks;

  std::mutex wsMu;
  std::shared_ptr<SignalConn> ws;  // guarded by wsMu

  std::mutex sessMu;
  std::shared_ptr<PeerConnection> pc;      // guarded by sessMu
  std::shared_ptr<VideoTrack> videoTrack;  // guarded by sessMu
  std::shared_ptr<ViewerNotices> viewer;   // guarded by sessMu; set with videoTrack
  std::shared_ptr<VideoControl> video;     // guarded by sessMu; set with videoTrack
  std::function<void()> capStop;           // guarded by sessMu
  // The capture that capStop stops, with the one it is taking over from.
  struct CaptureLink;
  std::shared_ptr<CaptureLink> capLink;  // guarded by sessMu
  std::shared_ptr<Standby> standby;      // guarded by sessMu
  ContextPtr parentCtx;                  // guarded by sessMu
  bool authed = false;                   // guarded by sessMu
  bool p2pConnected = false;             // guarded by sessMu; the current peer connection
  bool carriedOver = false;  // guarded by sessMu; the session outlived a signalling connection
  // The session that is current: a new number for each session that starts; every
  // closeSession moves it on, so that nothing of an ended session can touch the capture.
  std::uint64_t sessGen = 0;  // guarded by sessMu
  // When the current session's last ICE restarts in place were answered (the oldest first).
  std::vector<Clock::time_point> iceRestartsAt;  // guarded by sessMu
  // When the host's own signalling connection last broke while the session ran (epoch: not
  // since it started). With no word from the viewer since, the host's network may be what
  // changed, which a restart in place cannot mend: the host cannot gather anew on it.
  Clock::time_point hostSignalLostAt{};  // guarded by sessMu
  // When the viewer's statistics of the current session last arrived (epoch: none yet).
  Clock::time_point viewerStatsAt{};  // guarded by sessMu

  // The ICE servers of the relay's last "ice_servers" (reading task only).
  std::vector<protocol::IceServer> relayIceServers;
  // TURN over UDP went unanswered once: from then on sessions get TURN over TCP beside it.
  std::atomic<bool> turnOverTCP{false};

  // Serialises admission: the signalling reading thread (the whole of handleSignal) and the
  // answers of the person at the PC, which come on the notice's thread. Taken before wsMu or
  // sessMu, never while holding one of them.
  std::mutex admitMu;
  ViewerSlot current;        // guarded by admitMu
  ViewerSlot pending;        // guarded by admitMu
  std::uint64_t askSeq = 0;  // guarded by admitMu

  // Wrong PINs per viewer address (reading task only).
  std::unique_ptr<PINLockout> lockout;
  // What the person at the PC sees; safe from any thread.
  std::unique_ptr<notice::Notice> screenNotice;

  std::string hostName;
  std::shared_ptr<health::Collector> healthCol;
  // Lines a viewer can repeat with every message it sends.
  std::unique_ptr<LogThrottle> qualityLog, candidateLog;

  // Owner of the capture and health threads; joins them when the agent goes (declared last,
  // so it is destroyed first).
  class TaskGroup;
  static std::shared_ptr<TaskGroup> newTaskGroup();
  std::shared_ptr<TaskGroup> tasks = newTaskGroup();
};

// Builds the agent; cannot fail. Only tests pass hooks.
std::shared_ptr<HostAgent> NewHostAgent(const Options& opts, const TestHooks& hooks = {});

// The value of header protocol::kHostKeyHeader for a relay: base64url (no padding) of
// HMAC-SHA256(secret, "tessaran-relay-v1\n" + the relay's host name in lower case). Bound to
// the relay, so that one relay cannot replay it at another.
std::string HostKeyProof(std::string_view secret, std::string_view relayHost);

}  // namespace tessaran::webrtcagent
