// The inner state of a peer session, shared by its set-up and close (rtc_session.cpp) and the
// handlers of what the stack reports on it (session_events.cpp). Private to the webrtcagent
// module.
#pragma once

#include <nice/agent.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_internal.h"
#include "turn_tls_tunnel.h"

namespace tessaran::webrtcagent {

struct PeerSession::Impl {
  Callbacks cb;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  std::shared_ptr<H264Track::Impl> track;
  std::atomic<bool> closing{false};
  std::mutex closeMu;  // makes Close idempotent and serialises it

  std::mutex mu;  // guards the fields below
  std::vector<std::string> localMids, remoteMids;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::string lastState = "new";
  std::vector<gulong> handlerIDs;
  IceConfigured iceCfg;
  // The TLS tunnels to the turns: servers, closed once the stack has stopped.
  std::vector<std::unique_ptr<TurnTlsTunnel>> tunnels;
  GatheredCandidates gathered;  // guarded by mu
  bool iceFailed = false;       // guarded by mu

  // libnice's agent inside webrtcbin, for what it gathered and the pair it chose.
  NiceAgent* nice = nullptr;
  std::vector<gulong> niceHandlerIDs;

  // The DTLS transport under the video and the data channels (one, bundled): the browser's
  // close of its peer connection arrives here, while ICE goes on answering for a while.
  GstWebRTCDTLSTransport* dtls = nullptr;
  gulong dtlsHandlerID = 0;

  // The way in for handlers that may run on a thread the pipeline's stop does not join (the
  // SCTP stack's timers post to the bus from their own thread): Close() empties it first, and
  // waits for a handler that is inside.
  struct Guard {
    std::mutex mu;
    Impl* impl = nullptr;  // guarded by mu
  };
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();

  // A copy of the guard for a handler's user data, freed with the handler.
  gpointer GuardRef() { return new std::shared_ptr<Guard>(guard); }
  static void GuardUnref(gpointer p, GClosure* = nullptr) {
    delete static_cast<std::shared_ptr<Guard>*>(p);
  }
  template <typename Fn>
  static void WithImpl(gpointer p, Fn fn) {
    Guard& g = **static_cast<std::shared_ptr<Guard>*>(p);
    std::lock_guard lock(g.mu);
    if (g.impl != nullptr) fn(*g.impl);
  }

  ~Impl() {
    {
      std::lock_guard lock(guard->mu);
      guard->impl = nullptr;
    }
    if (dtls != nullptr) gst_object_unref(dtls);
    if (nice != nullptr) g_object_unref(nice);
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  // What webrtcbin and libnice report, and the close of the transport under the session
  // (session_events.cpp).
  static std::string_view TypeName(NiceCandidateType t);
  static std::string Describe(const NiceCandidate* c);
  void OnLocalCandidateFull(const NiceCandidate* c);
  void OnGatheringDone();
  void OnSelectedPair(const NiceCandidate* local, const NiceCandidate* remote);
  void OnIceState();
  void OnCandidate(guint mline, const gchar* candidate);
  void OnState();
  void ReportState(const std::string& name);
  void CloseChannels();
  void OnDtlsState();
  void OnSctpLost();
  void WatchDtls();
  void OnDataChannel(GstWebRTCDataChannel* ch);
};

}  // namespace tessaran::webrtcagent
