// The agent's view of a peer session on webrtcbin: its connection, track and data channels
// behind the agent's interfaces.
#include "rtc_peer.h"
#include "webrtcagent.h"

namespace tessaran::webrtcagent {

namespace {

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
  bool RestartsIce(const std::string& offerSDP) override { return session->RestartsIce(offerSDP); }
  Error Reanswer(const std::string& offerSDP, std::string& answerSDP) override {
    auto res = session->Reanswer(offerSDP);
    if (res.err) return res.err;
    answerSDP = std::move(res.answerSDP);
    return {};
  }
  LinkStats ReadLinkStats() override {
    const PeerSession::RtcpStats r = session->ReadRtcpStats();
    LinkStats out;
    out.rttMs = r.rttMs;
    out.jitterMs = r.jitterMs;
    out.lossPct = r.lossPct;
    out.nacks = r.nacks;
    out.plis = r.plis;
    out.retransmitted = r.retransmitted;
    out.bytesSent = r.bytesSent;
    out.reportedSeq = r.reportedSeq;
    out.packetsLost = r.packetsLost;
    out.videoBytes = r.videoBytes;
    out.videoPackets = r.videoPackets;
    out.reportClock = r.reportClock;
    return out;
  }
  void SetPlayoutDelay(std::chrono::milliseconds min, std::chrono::milliseconds max) override {
    session->SetPlayoutDelay(min, max);
  }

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

class GstViewerChannel : public ViewerChannel {
 public:
  explicit GstViewerChannel(std::shared_ptr<DataChannel> c) : ch(std::move(c)) {}
  std::string Label() const override { return ch->Label(); }
  bool IsOpen() const override { return ch->IsOpen(); }
  Error SendText(std::string_view text) override { return ch->SendText(text); }
  void OnOpen(std::function<void()> fn) override { ch->OnOpen(std::move(fn)); }
  void OnClose(std::function<void()> fn) override { ch->OnClose(std::move(fn)); }
  void OnMessage(std::function<void(std::string_view)> fn) override {
    ch->OnMessage(std::move(fn));
  }

 private:
  std::shared_ptr<DataChannel> ch;
};

}  // namespace

PeerAnswer AnswerWithGStreamer(const std::string& offerSDP, const IceSettings& ice,
                               PeerEvents events) {
  PeerSession::Callbacks cb;
  cb.onLocalCandidate = std::move(events.onLocalCandidate);
  cb.onConnectionState = std::move(events.onConnectionState);
  cb.onKeyFrameRequest = std::move(events.onKeyFrameRequest);
  cb.onIceFailed = std::move(events.onIceFailed);
  if (events.onDataChannel) {
    cb.onDataChannel = [fn = std::move(events.onDataChannel)](std::shared_ptr<DataChannel> ch) {
      fn(std::make_shared<GstViewerChannel>(std::move(ch)));
    };
  }
  auto res = PeerSession::Answer(offerSDP, ice, std::move(cb));
  PeerAnswer out;
  if (res.err) {
    out.Err = res.err;
    return out;
  }
  out.Conn = std::make_shared<GstPeerConnection>(res.session);
  out.Track = std::make_shared<GstVideoTrack>(res.session->Track());
  out.AnswerSDP = std::move(res.answerSDP);
  return out;
}

}  // namespace tessaran::webrtcagent
