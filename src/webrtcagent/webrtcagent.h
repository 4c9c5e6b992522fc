// The host agent: keeps the host registered with the signalling service, admits one viewer at a
// time and runs its remote session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core.h"
#include "protocol.h"

namespace tessaran::health {
class Collector;
}

namespace tessaran::webrtcagent {

// The agent's settings, copied whole into the agent.
struct Options {
  std::string SignalingURL;  // "ws://..." or "wss://..."
  std::string Code;          // nine digits
  std::string PIN;           // empty: no PIN required
  int FPS = 0;
  std::string Bitrate;  // FFmpeg notation, e.g. "8M"
  std::string Encoder;
  // Presented to the signalling service (header protocol::kHostKeyHeader) when not empty: the
  // local server's per-process secret that keeps the host slot of this code for this host.
  std::string HostKey;

  // Timings and trust, for tests; the defaults are the product's.
  struct Tuning {
    // Wrong PINs: this many are free, then each further one locks "auth" for a time that
    // starts at PINLockBase and doubles up to PINLockMax. The count is forgotten after a
    // correct PIN or PINForgetAfter without a wrong one.
    int PINFreeFailures = 3;
    std::chrono::milliseconds PINLockBase{5000};
    std::chrono::milliseconds PINLockMax{300000};
    std::chrono::milliseconds PINForgetAfter{3600000};
    std::chrono::milliseconds KeepAlive{25000};
    std::chrono::milliseconds ReconnectDelay{2000};
    std::chrono::milliseconds HandshakeTimeout{45000};
    // A PEM file of extra trusted certificates for "wss://", used besides the system's store.
    std::string ExtraCAFile;
  } Tuning;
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

class SignalConn;
class ViewerChannel;

class HostAgent : public std::enable_shared_from_this<HostAgent> {
 public:
  ~HostAgent();
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // Keeps the host registered until ctx is cancelled; always returns an empty error.
  Error Run(const ContextPtr& ctx);

  const std::string& HostName() const { return hostName; }

 private:
  friend std::shared_ptr<HostAgent> NewHostAgent(const Options& opts);
  explicit HostAgent(const Options& opts);

  // Signalling connection (client side).
  Error connectOnce(const ContextPtr& ctx);
  Error sendSignal(const protocol::SignalMessage& msg);

  // Admission and negotiation.
  void handleSignal(const ContextPtr& ctx, const protocol::SignalMessage& msg);
  // Ends the session or admission there is; true when there was one.
  bool closeSession();
  void handleRemoteCandidate(const protocol::SignalMessage& msg);

  // The WebRTC session: builds the peer connection for an offer and sends the answer.
  Error startWebRTC(const ContextPtr& ctx, const std::string& sdp);

  // Capture control: one capture at a time, fed to the session's track.
  // Failures and the fallback are reported to viewer.
  void restartCapture(const ContextPtr& ctx, const std::shared_ptr<VideoTrack>& track, int fps,
                      const std::string& bitrate, const std::shared_ptr<ViewerChannel>& viewer);
  void stopCaptureOnly();
  void changeQuality(const std::string& preset);
  void captureTask(const ContextPtr& capCtx, const std::shared_ptr<VideoTrack>& track, int fps,
                   const std::string& bitrate, const std::shared_ptr<ViewerChannel>& viewer);
  // A control message from the viewer's data channels.
  void handleControl(const protocol::ControlMessage& msg);

  Options opts;

  std::mutex wsMu;
  std::shared_ptr<SignalConn> ws;  // guarded by wsMu

  std::mutex sessMu;
  std::shared_ptr<PeerConnection> pc;      // guarded by sessMu
  std::shared_ptr<VideoTrack> videoTrack;  // guarded by sessMu
  std::shared_ptr<ViewerChannel> viewer;   // guarded by sessMu; set with videoTrack
  std::function<void()> capStop;           // guarded by sessMu
  ContextPtr parentCtx;                    // guarded by sessMu
  bool authed = false;                     // guarded by sessMu

  // Wrong PINs for this host, whichever connection sent them (reading task only).
  int pinFailures = 0;
  Clock::time_point lastPINFailure{};
  Clock::time_point pinLockedUntil{};
  // Answers "auth" while wrong PINs keep it locked; false when it is not locked.
  bool refuseWhilePINLocked();
  void countPINFailure();

  std::string hostName;
  std::shared_ptr<health::Collector> healthCol;

  // Owner of the capture and health threads; joins them when the agent goes (declared last,
  // so it is destroyed first).
  class TaskGroup;
  static std::shared_ptr<TaskGroup> newTaskGroup();
  std::shared_ptr<TaskGroup> tasks = newTaskGroup();
};

// Builds the agent; cannot fail.
std::shared_ptr<HostAgent> NewHostAgent(const Options& opts);

}  // namespace tessaran::webrtcagent
