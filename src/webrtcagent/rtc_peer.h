// One WebRTC peer session on GStreamer's webrtcbin: the answering side of a browser's offer,
// with one outgoing H.264 track fed with whole access units and the data channels the browser
// opens. Private to the webrtcagent module.
#pragma once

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

#include "core.h"
#include "protocol.h"

typedef struct _GstElement GstElement;

namespace tessaran::webrtcagent {

// Where ICE looks for candidates.
struct IceSettings {
  // ICE servers in the browser's form: URLs "stun:host:port", "turn:host:port?transport=udp",
  // "turns:host:port" with the user name and password of their entry.
  std::vector<protocol::IceServer> servers;
  // Addresses that candidates are gathered on; empty means every interface.
  std::vector<std::string> localAddresses;
  // TURN over TCP beside TURN over UDP. Off, a TURN server over TCP is used only when no TURN
  // server over UDP is configured: libnice (0.1.21) aborts the process when the TCP connection
  // of the relayed candidate in use breaks (the home router's public address changes) while
  // another nominated pair remains. The host turns it on once TURN over UDP proved unreachable.
  bool turnOverTCPWithUDP = false;
  // PEM file of certificate authorities trusted for turns: servers besides the system's.
  std::string caFile;

  // The built-in configuration: one ICE server entry with two public STUN servers.
  static IceSettings Default();
  // Default() changed by TESSARAN_ICE_SERVERS (comma-separated URLs, see ParseIceURLList; set
  // and empty means no server at all) and TESSARAN_ICE_LOCAL_ADDRESSES (comma-separated IP
  // addresses).
  static IceSettings FromEnvironment();
};

// A comma-separated list of ICE server URLs, each its own entry. A URL may carry its user name
// and password as "turn:user:password@host:port", both percent-encoded where they hold ":",
// "@", "/", "+", "=" or "%".
std::vector<protocol::IceServer> ParseIceURLList(std::string_view list);

// One ICE server URL in the form webrtcbin takes ("stun://host:port",
// "turn://user:password@host:port?transport=udp", user and password percent-encoded), or the
// reason it cannot be used (Italian, never holding the password).
struct IceURLCheck {
  std::string url;     // for webrtcbin; empty when refused
  std::string shown;   // the URL as it may be logged: without user name and password
  std::string reason;  // why it was refused
  bool stun = false;   // a STUN server (webrtcbin takes one)
  // turns: the stack reaches the server through the host's TLS tunnel (url names the server
  // itself until the tunnel's local port is known).
  bool tls = false;
  std::string host;  // IPv6 in brackets
  int port = 0;
};
IceURLCheck CheckIceURL(std::string_view url, std::string_view username,
                        std::string_view credential);

// The URL webrtcbin takes for a TURN server, user and password percent-encoded.
std::string TurnURL(std::string_view username, std::string_view credential, std::string_view host,
                    int port, std::string_view transport);

// Whether these settings leave out TURN over TCP because TURN over UDP is configured too.
bool HoldsBackTurnOverTCP(const IceSettings& ice);

// What a session's ICE was given to work with: the causes of a failure are told from it.
struct IceConfigured {
  bool stun = false;
  int turn = 0;  // TURN servers accepted
};
// Candidates gathered by a session, by type.
struct GatheredCandidates {
  int host = 0, srflx = 0, prflx = 0, relay = 0;
};
// Why ICE failed, as far as this side can tell: "no_turn", "turn_unreachable", "udp_blocked"
// or "unknown"; and the Italian text for the viewer.
std::string_view IceFailureCause(const IceConfigured& cfg, const GatheredCandidates& got);
std::string_view IceFailureText(std::string_view cause);

// The names the stack gives its connection states.
std::string_view ConnectionStateName(int state);

// A data channel that the remote side opened. Handlers run on the stack's thread, one at a time;
// the open handler runs once, also when the channel was already open when it was set.
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string Label() const;
  bool IsOpen() const;
  Error SendText(std::string_view text);

  void OnOpen(std::function<void()> fn);
  void OnClose(std::function<void()> fn);
  // data is the message's bytes, whether it was sent as text or as binary.
  void OnMessage(std::function<void(std::string_view data)> fn);

 private:
  std::shared_ptr<Impl> impl_;
};

// The outgoing video track. WriteSample may be called from several threads at once and keeps
// working (dropping the samples) after the session that made it was closed.
class H264Track {
 public:
  struct Impl;
  explicit H264Track(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // One whole access unit (Annex B) as one sample; the RTP clock advances by duration.
  Error WriteSample(const std::uint8_t* data, std::size_t size, std::chrono::nanoseconds duration);

  static constexpr std::string_view kTrackID = "tessaran-screen";
  static constexpr std::string_view kStreamID = "tessaran-stream";

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerSession {
 public:
  struct Callbacks {
    // One local candidate as a candidate-init JSON object; never called for the end of gathering.
    std::function<void(const std::string& candidateInit)> onLocalCandidate;
    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::function<void(std::string_view state)> onConnectionState;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    // The viewer asked for a keyframe (PLI or FIR); called on a streaming thread, never blocks.
    std::function<void()> onKeyFrameRequest;
    // ICE failed: cause is "no_turn", "turn_unreachable", "udp_blocked" or "unknown". Once.
    std::function<void(std::string_view cause)> onIceFailed;
  };

  // What the viewer's RTCP says about the video it receives; negative when not known yet.
  struct RtcpStats {
    double rttMs = -1;
    double jitterMs = -1;
    double lossPct = -1;  // the receiver report's fraction lost, in percent
    std::int64_t packetsLost = -1;
    std::int64_t nacks = -1, plis = -1, firs = -1;  // received from the viewer
    std::int64_t retransmitted = -1;                // packets sent again (RTX)
    std::int64_t bytesSent = -1;                    // of the video and its retransmissions, so far
    std::int64_t videoBytes = -1, videoPackets = -1;  // of the video alone, so far
    // The highest sequence number the viewer's last report says it received (extended): it
    // stands still when no report comes or nothing reaches the viewer.
    std::int64_t reportedSeq = -1;
    // When that report arrived, on the clock of our sender reports (1/65536 s, wraps); -1:
    // unknown.
    std::int64_t reportClock = -1;
  };

  struct Result;
  // Builds the pipeline for the offer, applies it and creates and applies the answer. Every
  // callback is in place before the offer is applied.
  static Result Answer(const std::string& offerSDP, const IceSettings& ice, Callbacks callbacks);

  // A new offer of the same viewer on this connection: the same certificate and media with new
  // ICE credentials (an ICE restart after a change of network). Applied on the running
  // pipeline, with the same transports, track and data channels; the answer goes in the
  // result (no session). Anything else is refused with the reason.
  Result Reanswer(const std::string& offerSDP);
  // Whether Reanswer would take this offer (nothing is applied).
  bool RestartsIce(const std::string& offerSDP);

  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  const std::shared_ptr<H264Track>& Track() const { return track_; }

  // A remote candidate in candidate-init form. mDNS ("*.local") candidates are dropped quietly.
  Error AddRemoteCandidate(const std::string& candidate, const std::optional<std::string>& sdpMid,
                           std::optional<std::uint16_t> sdpMLineIndex);

  // The latest statistics of the video sender; waits up to a second for the stack, so never
  // from a callback.
  RtcpStats ReadRtcpStats();
  // How long the viewer should hold every frame and the longest it may hold one before showing
  // it, carried by every packet when the viewer offered the playout-delay extension; 0 and 0
  // show each frame as soon as it is decoded.
  void SetPlayoutDelay(std::chrono::milliseconds min, std::chrono::milliseconds max);

  // Tears the pipeline down; idempotent and never blocks for long. Open channels report their
  // close, the state handler sees "closed" once, and no callback runs after it returns.
  void Close();

  struct Impl;

 private:
  friend GstElement* SessionPipeline(const PeerSession& session);
  explicit PeerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<H264Track> track_;
};

struct PeerSession::Result {
  std::shared_ptr<PeerSession> session;
  std::string answerSDP;
  Error err;
};

struct PeerAnswer;
struct PeerEvents;
// The agent's peer connection on webrtcbin.
PeerAnswer AnswerWithGStreamer(const std::string& offerSDP, const IceSettings& ice,
                               PeerEvents events);

}  // namespace tessaran::webrtcagent
