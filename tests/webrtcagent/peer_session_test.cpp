// The webrtcbin peer session on its own: answering a browser's offer, local candidates in the
// candidate-init form, remote candidates, closing, and the ICE settings from the environment.
// ICE gathers on 127.0.0.1 only and no STUN server is set, so nothing leaves the machine.
#include <gmock/gmock.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video-event.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "log_capture.h"
#include "rtc_internal.h"
#include "rtc_peer.h"
#include "test_time.h"
#ifndef _WIN32
#include "test_pki.h"
#endif

namespace tessaran::webrtcagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An offer as Chromium writes it for a receive-only video transceiver and one data channel
// (trimmed to a few codecs): H.264 in packetization modes 0 and 1 and two profiles.
std::string ChromiumOffer() {
  const char* lines[] = {
      "v=0",
      "o=- 2126859288065262883 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=msid-semantic: WMS",
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 108 109 114",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:/L0W",
      "a=ice-pwd:mYQgx2ZVcDFgekMHzHw2M3m0",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 89:14:CA:FB:65:2C:C4:FD:F3:15:53:DA:AD:EA:0F:AA:70:B5:F9:66:89:B2:"
      "56:9B:3C:79:4D:19:A0:35:FD:AE",
      "a=setup:actpass",
      "a=mid:0",
      "a=recvonly",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack pli",
      "a=rtpmap:102 H264/90000",
      "a=rtcp-fb:102 nack pli",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
      "a=rtpmap:104 H264/90000",
      "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f",
      "a=rtpmap:108 H264/90000",
      "a=rtcp-fb:108 nack pli",
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      "a=rtpmap:109 rtx/90000",
      "a=fmtp:109 apt=108",
      "a=rtpmap:114 H264/90000",
      "a=fmtp:114 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=ice-ufrag:/L0W",
      "a=ice-pwd:mYQgx2ZVcDFgekMHzHw2M3m0",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 89:14:CA:FB:65:2C:C4:FD:F3:15:53:DA:AD:EA:0F:AA:70:B5:F9:66:89:B2:"
      "56:9B:3C:79:4D:19:A0:35:FD:AE",
      "a=setup:actpass",
      "a=mid:1",
      "a=sctp-port:5000",
      "a=max-message-size:262144",
  };
  std::string sdp;
  for (const char* l : lines) sdp += std::string(l) + "\r\n";
  return sdp;
}

IceSettings LoopbackOnly() {
  IceSettings ice;
  ice.localAddresses = {"127.0.0.1"};
  return ice;
}

// Collects what a session reports.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  std::vector<std::string> states;

  PeerSession::Callbacks Callbacks() {
    PeerSession::Callbacks cb;
    cb.onLocalCandidate = [this](const std::string& c) {
      std::lock_guard lock(mu);
      candidates.push_back(c);
      cv.notify_all();
    };
    cb.onConnectionState = [this](std::string_view s) {
      std::lock_guard lock(mu);
      states.emplace_back(s);
      cv.notify_all();
    };
    return cb;
  }
};

TEST(PeerSession, AnswersABrowserOfferWithTheScreenTrack) {
  Recorder rec;
  auto res = PeerSession::Answer(ChromiumOffer(), LoopbackOnly(), rec.Callbacks());
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_TRUE(res.session);
  const std::string& sdp = res.answerSDP;
  // The constrained-baseline payload in packetization mode 1, sent only, with retransmission
  // on request (NACK, RTX on a payload of its own) and keyframes on request (PLI).
  EXPECT_THAT(sdp, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=rtpmap:108 H264/90000\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=rtcp-fb:108 nack pli\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=sendonly\r\n"));
  // The retransmission SSRC is tied to the video's own, which the answer already knows: the
  // browser shows no picture on its track without it.
  {
    GstElement* pay = gst_bin_get_by_name(GST_BIN(SessionPipeline(*res.session)), "video-pay");
    ASSERT_NE(pay, nullptr);
    guint ssrc = 0;
    g_object_get(pay, "ssrc", &ssrc, nullptr);
    gst_object_unref(pay);
    EXPECT_THAT(sdp, HasSubstr("a=ssrc-group:FID " + std::to_string(ssrc) + " "));
  }
  EXPECT_THAT(sdp, HasSubstr("a=msid:tessaran-stream tessaran-screen\r\n"));
  EXPECT_THAT(sdp, HasSubstr("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_THAT(sdp, Not(HasSubstr("VP8")));

  // Candidates trickle after the answer, each in the candidate-init form.
  {
    std::unique_lock lock(rec.mu);
    ASSERT_TRUE(rec.cv.wait_for(lock, testtime::Scaled(std::chrono::seconds(10)),
                                [&] { return !rec.candidates.empty(); }));
  }
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(rec.mu);
    candidates = rec.candidates;
  }
  for (const auto& c : candidates) {
    rapidjson::Document doc;
    doc.Parse(c.c_str());
    ASSERT_TRUE(doc.IsObject()) << c;
    ASSERT_EQ(doc.MemberCount(), 4u) << c;
    ASSERT_TRUE(doc["candidate"].IsString()) << c;
    EXPECT_THAT(doc["candidate"].GetString(), ::testing::StartsWith("candidate:"));
    EXPECT_THAT(doc["candidate"].GetString(), HasSubstr(" 127.0.0.1 "));
    ASSERT_TRUE(doc["sdpMid"].IsString()) << c;
    ASSERT_TRUE(doc["sdpMLineIndex"].IsUint()) << c;
    // Bundled: everything on the first m-line, whose mid is "0".
    EXPECT_EQ(doc["sdpMLineIndex"].GetUint(), 0u);
    EXPECT_STREQ(doc["sdpMid"].GetString(), "0");
    EXPECT_TRUE(doc["usernameFragment"].IsNull()) << c;
  }

  res.session->Close();
  res.session->Close();
  std::lock_guard lock(rec.mu);
  // "closed" is reported once, as the last state.
  ASSERT_FALSE(rec.states.empty());
  EXPECT_EQ(rec.states.back(), "closed");
  EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), "closed"), 1);
}

TEST(PeerSession, RefusesOffersItCannotAnswer) {
  const std::string offer = ChromiumOffer();
  std::string noH264 = offer;
  // Only VP8 left on the video line.
  noH264.replace(noH264.find("96 102 104 108 109 114"), 22, "96");
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;
  } cases[] = {
      {"not SDP", "not an sdp", "SDP dell'offerta non valido"},
      {"no media", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", "nessuna sezione media"},
      {"no H.264", noH264, "non contiene video H264"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto res = PeerSession::Answer(c.sdp, LoopbackOnly(), rec.Callbacks());
    EXPECT_TRUE(res.err) << c.name;
    EXPECT_THAT(res.err.Text(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(res.session) << c.name;
  }
}

TEST(PeerSession, RemoteCandidates) {
  Recorder rec;
  auto res = PeerSession::Answer(ChromiumOffer(), LoopbackOnly(), rec.Callbacks());
  ASSERT_FALSE(res.err) << res.err.Text();
  auto& s = *res.session;
  const std::string host = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";
  const std::string mdns =
      "candidate:2 1 udp 2122260223 0b6f8ad0-54a4-4d7b-9a50-0e1d7d4e6f21.local 50001 typ host";
  struct Case {
    const char* name;
    std::string candidate;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    bool ok;
  } cases[] = {
      {"by index", host, std::nullopt, 0, true},
      {"by mid", host, "0", std::nullopt, true},
      {"second m-line", host, "1", std::nullopt, true},
      {"a= prefix", "a=" + host, "0", 0, true},
      {"mDNS name, dropped quietly", mdns, "0", 0, true},
      {"unknown mid", host, "7", std::nullopt, false},
      {"index out of range", host, std::nullopt, 5, false},
      {"neither mid nor index", host, std::nullopt, std::nullopt, false},
      {"not a candidate", "hello", "0", 0, false},
      {"no address", "candidate:1 1 udp", "0", 0, false},
  };
  for (const auto& c : cases) {
    Error err = s.AddRemoteCandidate(c.candidate, c.mid, c.index);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
  }
  s.Close();
  EXPECT_TRUE(s.AddRemoteCandidate(host, "0", 0));
}

// What a viewer (or whoever speaks for it) sends as a candidate is checked whole: libnice takes a
// priority of 0, a missing field or a TCP candidate without its type on trust and ends in an
// assertion that aborts the host. Each line goes to a real session, which must refuse the bad
// ones and take the good ones.
TEST(PeerSession, MalformedRemoteCandidatesNeverReachTheAgent) {
  Recorder rec;
  auto res = PeerSession::Answer(ChromiumOffer(), LoopbackOnly(), rec.Callbacks());
  ASSERT_FALSE(res.err) << res.err.Text();
  auto& s = *res.session;
  struct Case {
    std::string line;
    const char* problem;  // part of the reason; empty for a line that is taken
  } cases[] = {
      // As browsers send them.
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag aB3d "
       "network-id 1",
       ""},
      {"candidate:842163049 1 udp 1677729535 198.51.100.7 41234 typ srflx raddr 10.0.0.2 rport "
       "50000 generation 0 ufrag aB3d network-cost 999",
       ""},
      {"candidate:3 1 udp 41885439 203.0.113.10 49152 typ relay raddr 198.51.100.7 rport 41234",
       ""},
      {"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0", ""},
      {"candidate:0 1 UDP 2122252543 ::1 54321 typ host", ""},
      {"candidate:5 1 udp 4294967295 127.0.0.1 50002 typ prflx", ""},
      // Priorities libnice reads as 0 (or wraps to 0).
      {"candidate:1 1 udp 0 127.0.0.1 50000 typ host", "priorit"},
      {"candidate:1 1 udp 4294967296 127.0.0.1 50000 typ host", "priorit"},
      {"candidate:1 1 udp -5 127.0.0.1 50000 typ host", "priorit"},
      {"candidate:1 1 udp 0x7e 127.0.0.1 50000 typ host", "priorit"},
      {"candidate:1 1 udp  2122260223 127.0.0.1 50000 typ host", "campo vuoto"},
      // Fields missing or out of their ranges.
      {"candidate:1 1 udp", "campi mancanti"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ", "campi mancanti"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 host 7", "typ"},
      {"candidate: 1 udp 2122260223 127.0.0.1 50000 typ host", "campo vuoto"},
      {"candidate:1 0 udp 2122260223 127.0.0.1 50000 typ host", "componente"},
      {"candidate:1 99999 udp 2122260223 127.0.0.1 50000 typ host", "componente"},
      {"candidate:1 1 sctp 2122260223 127.0.0.1 50000 typ host", "trasporto"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 0 typ host", "porta"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", "porta"},
      {"candidate:1 1 udp 2122260223 example.com 50000 typ host", "indirizzo"},
      {"candidate:1 1 udp 2122260223 300.1.2.3 50000 typ host", "indirizzo"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ local", "tipo"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ srflx raddr", "senza valore"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ srflx raddr bogus rport 1", "raddr"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ srflx raddr ::1 rport 99999", "rport"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host ufrag a ufrag b", "ripetuto"},
      // TCP without its type: libnice compares a null tcptype.
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host", "tcptype"},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype sideways", "tcptype"},
      {"candidate:bad#foundation 1 udp 2122260223 127.0.0.1 50000 typ host", "foundation"},
      {std::string("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\n"), "controllo"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host x \xc3\xa9", "ASCII"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host x " + std::string(2000, 'a'),
       "lungo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    EXPECT_THAT(RemoteCandidateProblem(c.line), HasSubstr(c.problem));
    if (*c.problem == '\0') {
      EXPECT_EQ(RemoteCandidateProblem(c.line), "");
    }
    Error err = s.AddRemoteCandidate(c.line, "0", 0);
    EXPECT_EQ(!err, *c.problem == '\0') << err.Text();
    // What is logged of a refused line is one short line.
    for (char ch : err.Text()) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    EXPECT_LT(err.Text().size(), 200u);
  }
  s.Close();
}

// Every element of the running session that could hold a buffer until its timestamp (any
// "sync" switch) has it off, including elements that appear after the descriptions are
// applied; and each sample is stamped with the running time of its push, never ahead of it,
// whatever duration it claims.
TEST(PeerSession, NothingInTheSessionWaitsForTimestamps) {
  Recorder rec;
  auto res = PeerSession::Answer(ChromiumOffer(), LoopbackOnly(), rec.Callbacks());
  ASSERT_FALSE(res.err) << res.err.Text();
  GstElement* pipeline = SessionPipeline(*res.session);
  ASSERT_NE(pipeline, nullptr);

  struct Stamps {
    std::mutex mu;
    std::condition_variable cv;
    GstElement* pipeline;
    std::vector<std::pair<GstClockTime, GstClockTime>> seen;  // PTS, running time at the push
  } stamps;
  stamps.pipeline = pipeline;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "video-src");
  ASSERT_NE(src, nullptr);
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(
      srcPad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        auto* st = static_cast<Stamps*>(p);
        GstClock* clock = gst_element_get_clock(st->pipeline);
        GstClockTime now = clock != nullptr
                               ? gst_clock_get_time(clock) - gst_element_get_base_time(st->pipeline)
                               : 0;
        if (clock != nullptr) gst_object_unref(clock);
        std::lock_guard lock(st->mu);
        st->seen.emplace_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)), now);
        st->cv.notify_all();
        // Seen is enough: with no peer connected, webrtcbin would hold the path after one.
        return GST_PAD_PROBE_DROP;
      },
      &stamps, nullptr);
  gst_object_unref(srcPad);

  const std::uint8_t unit[] = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  auto track = res.session->Track();
  constexpr std::size_t kSamples = 10;
  for (std::size_t i = 0; i < kSamples; i++) {
    // A duration far beyond the real spacing: stamps built by adding durations would run ahead.
    ASSERT_FALSE(track->WriteSample(unit, sizeof unit, std::chrono::seconds(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::unique_lock lock(stamps.mu);
    ASSERT_TRUE(stamps.cv.wait_for(lock, testtime::Scaled(std::chrono::seconds(10)),
                                   [&] { return stamps.seen.size() == kSamples; }));
    for (std::size_t i = 0; i < kSamples; i++) {
      auto [pts, now] = stamps.seen[i];
      ASSERT_NE(pts, GST_CLOCK_TIME_NONE);
      EXPECT_LE(pts, now) << "sample " << i << " is stamped ahead of the running time";
      if (i > 0) {
        EXPECT_GE(pts, stamps.seen[i - 1].first);
        EXPECT_GE(pts - stamps.seen[i - 1].first, 4 * GST_MSECOND) << "stamps follow real time";
      }
    }
  }
  gst_object_unref(src);

  // An element added now, deep inside webrtcbin, is switched off as it arrives.
  GstElement* webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
  ASSERT_NE(webrtc, nullptr);
  GstElement* late = gst_element_factory_make("clocksync", "late-clocksync");
  ASSERT_NE(late, nullptr);
  gst_bin_add(GST_BIN(webrtc), late);
  gst_object_unref(webrtc);

  std::vector<std::string> syncing, checked;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "sync") != nullptr) {
      gboolean sync = FALSE;
      g_object_get(e, "sync", &sync, nullptr);
      std::string name = GST_OBJECT_NAME(e);
      checked.push_back(name);
      if (sync) syncing.push_back(name);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  EXPECT_THAT(checked, ::testing::Contains("late-clocksync"));
  // webrtcbin's own clocksync on the video input is among them once the answer is applied.
  EXPECT_GE(checked.size(), 2u) << ::testing::PrintToString(checked);
  EXPECT_TRUE(syncing.empty()) << ::testing::PrintToString(syncing);
  res.session->Close();
}

// The packets that leave the payloader, as the capsfilter in front of webrtcbin passes them on:
// the playout-delay extension (id, bytes) and the payload of each.
struct Packet {
  int extID = 0;
  std::vector<std::uint8_t> ext, payload;
};
struct PacketTap {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Packet> packets;
  int wantID = 0;
  bool marked = false;  // the packet with the marker bit (the picture's last) has come

  void Take(GstBuffer* buf) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return;
    Packet p;
    gpointer data = nullptr;
    guint size = 0;
    for (int id = 1; id <= 14; id++) {
      if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size)) {
        p.extID = id;
        auto* b = static_cast<const std::uint8_t*>(data);
        p.ext.assign(b, b + size);
      }
    }
    auto* pl = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    p.payload.assign(pl, pl + gst_rtp_buffer_get_payload_len(&rtp));
    bool last = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(mu);
    packets.push_back(std::move(p));
    marked = marked || last;
    cv.notify_all();
  }
};

// What the browser offers for the playout-delay extension decides what the answer and the
// packets carry: the offer's id, in the answer and in every packet, with a delay of 0 (the
// browser then shows each frame as soon as it is decoded); nothing when the offer has none or
// gives an id that the one-byte header form cannot carry. The payloads stay the same.
TEST(PeerSession, AsksTheBrowserToShowEachFrameAtOnce) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Row {
    std::string extmaps;  // added to the offer's video m-line
    int id;               // expected in the answer and the packets; 0: none
  } rows[] = {
      {"a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\na=extmap:5 " + uri +
           "\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
       5},
      {"a=extmap:12/recvonly " + uri + "\r\n", 12},
      {"a=extmap:15 " + uri + "\r\n", 0},
      {"", 0},
  };
  // An access unit big enough for several packets: AUD, SPS, PPS and a 5000-byte IDR slice.
  std::vector<std::uint8_t> unit = {0,    0,    0,    1,    0x09, 0x10, 0,    0,    0,    1,
                                    0x67, 0x42, 0xe0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8, 0x06,
                                    0xd0, 0xa1, 0x35, 0,    0,    0,    1,    0x68, 0xce, 0x06,
                                    0xe2, 0,    0,    0,    1,    0x65, 0x88};
  for (int i = 0; i < 5000; i++) unit.push_back(static_cast<std::uint8_t>(i * 7 + 1));

  std::vector<std::vector<std::uint8_t>> payloads;  // of the first row, for the others
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extmaps);
    std::string offer = ChromiumOffer();
    auto at = offer.find("a=rtpmap:96 VP8/90000");
    ASSERT_NE(at, std::string::npos);
    offer.insert(at, row.extmaps);
    Recorder rec;
    auto res = PeerSession::Answer(offer, LoopbackOnly(), rec.Callbacks());
    ASSERT_FALSE(res.err) << res.err.Text();
    if (row.id != 0) {
      EXPECT_THAT(res.answerSDP,
                  HasSubstr("a=extmap:" + std::to_string(row.id) + " " + uri + "\r\n"));
    } else {
      EXPECT_THAT(res.answerSDP, Not(HasSubstr(uri)));
    }

    GstElement* filter =
        gst_bin_get_by_name(GST_BIN(SessionPipeline(*res.session)), "video-rtp-caps");
    ASSERT_NE(filter, nullptr);
    GstPad* pad = gst_element_get_static_pad(filter, "src");
    PacketTap tap;
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
          auto* t = static_cast<PacketTap*>(p);
          if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            t->Take(GST_PAD_PROBE_INFO_BUFFER(info));
          } else {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); i++) {
              t->Take(gst_buffer_list_get(list, i));
            }
          }
          // Seen is enough: with no peer connected, webrtcbin would hold the path.
          return GST_PAD_PROBE_DROP;
        },
        &tap, nullptr);
    gst_object_unref(pad);
    gst_object_unref(filter);

    ASSERT_FALSE(
        res.session->Track()->WriteSample(unit.data(), unit.size(), std::chrono::milliseconds(16)));
    std::vector<Packet> got;
    {
      std::unique_lock lock(tap.mu);
      ASSERT_TRUE(tap.cv.wait_for(lock, testtime::Scaled(std::chrono::seconds(10)),
                                  [&] { return tap.marked; }));
      got = tap.packets;
    }
    res.session->Close();
    ASSERT_GE(got.size(), 4u);
    std::vector<std::vector<std::uint8_t>> these;
    for (const auto& p : got) {
      EXPECT_EQ(p.extID, row.id);
      if (row.id != 0) {
        EXPECT_EQ(p.ext, std::vector<std::uint8_t>(3, 0));
      }
      these.push_back(p.payload);
    }
    if (payloads.empty()) {
      payloads = these;
    } else {
      EXPECT_EQ(these, payloads);
    }
  }
}

// A lost picture: the RTP session turns the browser's PLI or FIR into a force-key-unit event
// that travels upstream from webrtcbin; it reaches the track's owner, once per request, and
// stops there. And on a lossy link every packet lets the browser wait for a retransmission.
TEST(PeerSession, KeyFrameRequestsReachTheOwnerAndThePlayoutAllowanceRidesOnThePackets) {
  std::string offer = ChromiumOffer();
  offer.insert(offer.find("a=rtpmap:96 VP8/90000"),
               "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
  Recorder rec;
  PeerSession::Callbacks cb = rec.Callbacks();
  std::atomic<int> asked{0};
  cb.onKeyFrameRequest = [&] { asked++; };
  auto res = PeerSession::Answer(offer, LoopbackOnly(), std::move(cb));
  ASSERT_FALSE(res.err) << res.err.Text();
  GstElement* pipeline = SessionPipeline(*res.session);
  GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "video-rtp-caps");
  ASSERT_NE(filter, nullptr);
  GstPad* pad = gst_element_get_static_pad(filter, "src");

  // What reached the appsrc: nothing of the request goes further up.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "video-src");
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  std::atomic<int> passed{0};
  gst_pad_add_probe(
      srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
          (*static_cast<std::atomic<int>*>(p))++;
        }
        return GST_PAD_PROBE_OK;
      },
      &passed, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(gst_pad_send_event(
        pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, i)));
  }
  EXPECT_EQ(asked, 3);
  gst_object_unref(srcPad);
  gst_object_unref(src);

  PacketTap tap;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        static_cast<PacketTap*>(p)->Take(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_DROP;
      },
      &tap, nullptr);
  gst_object_unref(pad);
  gst_object_unref(filter);
  res.session->SetPlayoutDelay(std::chrono::milliseconds(120), std::chrono::milliseconds(180));
  const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  ASSERT_FALSE(
      res.session->Track()->WriteSample(unit.data(), unit.size(), std::chrono::milliseconds(16)));
  {
    std::unique_lock lock(tap.mu);
    ASSERT_TRUE(tap.cv.wait_for(lock, testtime::Scaled(std::chrono::seconds(10)),
                                [&] { return tap.marked; }));
    ASSERT_FALSE(tap.packets.empty());
    // Minimum 12, maximum 18 tens of milliseconds, 12 bits each.
    EXPECT_EQ(tap.packets[0].extID, 5);
    EXPECT_EQ(tap.packets[0].ext, (std::vector<std::uint8_t>{0x00, 0xC0, 0x12}));
  }
  res.session->Close();
  EXPECT_EQ(passed, 0);
}

TEST(PeerSession, TrackWritesAreSafeAfterClose) {
  Recorder rec;
  auto res = PeerSession::Answer(ChromiumOffer(), LoopbackOnly(), rec.Callbacks());
  ASSERT_FALSE(res.err) << res.err.Text();
  auto track = res.session->Track();
  // An access unit: AUD, then an IDR slice header (enough for the payloader to pass it on).
  const std::uint8_t unit[] = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; i++) {
    writers.emplace_back([&] {
      while (!stop) {
        (void)track->WriteSample(unit, sizeof unit, std::chrono::milliseconds(16));
        writes++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Writes go on while the session closes and after it is gone.
  const auto writesPast = [&](int n) {
    return testtime::WaitUntil([&] { return writes >= n; }, std::chrono::seconds(10));
  };
  EXPECT_TRUE(writesPast(30));
  res.session->Close();
  EXPECT_TRUE(track->WriteSample(unit, sizeof unit, std::chrono::milliseconds(16)));
  res.session.reset();
  EXPECT_TRUE(writesPast(writes + 30));
  stop = true;
  for (auto& w : writers) w.join();
}

TEST(GLibLog, GoesToOurLogInOurForm) {
  std::vector<std::string> lines;
  log::SetTestSink([&](std::string_view line) { lines.emplace_back(line); });
  RouteGLibLog();
  g_log("libnice", G_LOG_LEVEL_WARNING, "something odd %d", 42);
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "bad call");
  g_log("GLib", G_LOG_LEVEL_DEBUG, "chatter");
  log::SetTestSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" [webrtc] Avviso della libreria libnice: something odd 42\n"));
  EXPECT_THAT(lines[1], HasSubstr(" [webrtc] Errore della libreria GLib-GObject: bad call\n"));
}

// Sets (or, with nullptr, removes) an environment variable as the C runtime sees it.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  // Windows' C runtime removes a variable that is given an empty value.
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setEnv(name, value);
  }
  ~ScopedEnv() { setEnv(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// coturn is a Linux server: this test runs where coturn does.
// coturn on 127.0.0.1 with time-limited credentials (use-auth-secret), as a relay's operator
// runs it; stopped by its pid.
class Coturn {
 public:
  // With TLS files, coturn also speaks TURN over TLS on a port of its own and relays on
  // 127.0.0.2, so that a relayed address is told apart from the host's own 127.0.0.1.
  struct TlsFiles {
    std::string cert, key;
  };
  explicit Coturn(const std::string& secret, const TlsFiles* tls = nullptr) {
    if (access("/usr/bin/turnserver", X_OK) != 0) return;
    // A free UDP port: the kernel's choice, released just before coturn takes it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      return;
    }
    port_ = ntohs(a.sin_port);
    close(fd);
    dir_ = std::filesystem::temp_directory_path() /
           ("tessaran-coturn-" + std::to_string(getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    const std::string portArg = std::to_string(port_), secretArg = "--static-auth-secret=" + secret,
                      db = (dir_ / "turndb").string();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     tls ? "--relay-ip=127.0.0.2" : "--relay-ip=127.0.0.1",
                                     "--listening-port",
                                     portArg,
                                     "--use-auth-secret",
                                     secretArg,
                                     "--realm=tessaran.test",
                                     "--no-dtls",
                                     "--no-tcp-relay",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-stdout-log",
                                     "--userdb",
                                     db,
                                     "--log-file",
                                     (dir_ / "turn.log").string(),
                                     "--simple-log"};
    if (tls) {
      tlsPort_ = FreeTCPPort();
      args.insert(args.end(), {"--cert=" + tls->cert, "--pkey=" + tls->key,
                               "--tls-listening-port=" + std::to_string(tlsPort_)});
    } else {
      args.emplace_back("--no-tls");
    }
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execv("/usr/bin/turnserver", argv.data());
      _exit(127);
    }
    // Ready once it answers a STUN binding request: holding the port is not enough (an
    // allocation made in between was refused now and then).
    const auto deadline =
        std::chrono::steady_clock::now() + testtime::Scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline && !AnswersBinding(a)) {
    }
    // And its TLS port once that takes connections.
    while (tlsPort_ != 0 && std::chrono::steady_clock::now() < deadline) {
      const int probe = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t = a;
      t.sin_port = htons(tlsPort_);
      const bool up = connect(probe, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0;
      close(probe);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Running() const { return pid_ > 0; }
  std::uint16_t Port() const { return port_; }
  std::uint16_t TlsPort() const { return tlsPort_; }

 private:
  // A free TCP port on 127.0.0.1: the kernel's choice, released just before coturn takes it.
  static std::uint16_t FreeTCPPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }

  // One STUN binding request (RFC 5389 header, no attributes); true when a success answer
  // with the same transaction comes back within 200 ms.
  static bool AnswersBinding(const sockaddr_in& to) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(i * 7);
    bool ok = false;
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof req)) {
      unsigned char resp[512];
      const ssize_t n = recv(fd, resp, sizeof resp, 0);
      ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 && std::equal(req + 8, req + 20, resp + 8);
    }
    close(fd);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::filesystem::path dir_;
};

// coturn's use-auth-secret form: "expiry:code" and base64(HMAC-SHA1(secret, username)); the
// expiry is picked so that the password holds "/" or "+" (and it always ends in "=").
std::pair<std::string, std::string> TimeLimitedCredentials(const std::string& secret) {
  for (long expiry = static_cast<long>(std::time(nullptr)) + 3600;; ++expiry) {
    const std::string user = std::to_string(expiry) + ":123456789";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &n);
    std::string pass(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(pass.data()), mac, static_cast<int>(n));
    if (pass.find_first_of("/+") != std::string::npos) return {user, pass};
  }
}

TEST(PeerSession, RelayCandidateFromTURNWithTimeLimitedCredentials) {
  const std::string secret = "tessaran-test-" + std::to_string(getpid());
  Coturn turn(secret);
  if (!turn.Running()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  const auto [user, pass] = TimeLimitedCredentials(secret);
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.Port()) + "?transport=udp";

  struct Case {
    const char* name;
    std::string password;
    bool relay;
  } cases[] = {{"right credentials", pass, true}, {"wrong password", pass + "x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::LogCapture logs;
    IceSettings ice = LoopbackOnly();
    ice.servers = {protocol::IceServer{{url}, user, c.password}};
    Recorder rec;
    auto res = PeerSession::Answer(ChromiumOffer(), ice, rec.Callbacks());
    ASSERT_FALSE(res.err) << res.err.Text();
    // The gathering ends when the allocation succeeded or was refused; coturn may still be
    // starting at first, which libnice's retransmissions cover.
    ASSERT_TRUE(logs.WaitFor("[webrtc] Candidati ICE locali: host ", 1,
                             testtime::Scaled(std::chrono::seconds(30))));
    const bool gotRelay = logs.Count(", relay 1") == 1;
    EXPECT_EQ(gotRelay, c.relay) << logs.All();
    {
      // webrtcbin hands the candidates on from its own thread: the relayed one may come after
      // the gathering's summary line.
      std::unique_lock lock(rec.mu);
      auto trickled = [&] {
        return std::any_of(rec.candidates.begin(), rec.candidates.end(), [](const std::string& x) {
          return x.find(" typ relay ") != std::string::npos;
        });
      };
      if (c.relay) rec.cv.wait_for(lock, testtime::Scaled(std::chrono::seconds(10)), trickled);
      EXPECT_EQ(trickled(), c.relay);
    }
    res.session->Close();
    EXPECT_THAT(logs.All(), Not(HasSubstr(c.password)));
  }
}

// turns: through the host's TLS tunnel: with coturn's certificate trusted, a relayed candidate on
// the address coturn relays on (never the tunnel's 127.0.0.1); untrusted, none, a line that says
// why.
TEST(PeerSession, RelayCandidateThroughTURNOverTLSOnlyFromAVerifiedServer) {
  testpki::TestPKI pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  const std::string secret = "tessaran-test-tls-" + std::to_string(getpid());
  const Coturn::TlsFiles files{pki.file("srv.pem"), pki.file("srv.key")};
  Coturn turn(secret, &files);
  if (!turn.Running()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  const auto [user, pass] = TimeLimitedCredentials(secret);
  const std::string url = "turns:localhost:" + std::to_string(turn.TlsPort()) + "?transport=tcp";

  struct Case {
    const char* name;
    std::string caFile;
    bool relay;
  } cases[] = {{"trusted", pki.file("ca.pem"), true}, {"not trusted", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::LogCapture logs;
    IceSettings ice = LoopbackOnly();
    ice.servers = {protocol::IceServer{{url}, user, pass}};
    ice.caFile = c.caFile;
    Recorder rec;
    auto res = PeerSession::Answer(ChromiumOffer(), ice, rec.Callbacks());
    ASSERT_FALSE(res.err) << res.err.Text();
    // Trusted, the gathering ends with the allocation. Refused, the ICE agent is left to its
    // own time limit for the server (it does not take the closed connection for an answer), so
    // the refusal itself is waited for.
    const std::string refused =
        "[webrtc] Server TURN su TLS localhost:" + std::to_string(turn.TlsPort()) +
        " rifiutato: certificato non valido (unable to get local issuer";
    ASSERT_TRUE(logs.WaitFor(c.relay ? "[webrtc] Candidati ICE locali: host " : refused, 1,
                             testtime::Scaled(std::chrono::seconds(30))));
    {
      std::lock_guard lock(rec.mu);
      const auto relay = std::find_if(
          rec.candidates.begin(), rec.candidates.end(),
          [](const std::string& x) { return x.find(" typ relay ") != std::string::npos; });
      EXPECT_EQ(relay != rec.candidates.end(), c.relay) << logs.All();
      if (relay != rec.candidates.end()) {
        EXPECT_THAT(*relay, HasSubstr(" 127.0.0.2 "));
      }
    }
    res.session->Close();
    EXPECT_EQ(logs.Count(refused), c.relay ? 0 : 1) << logs.All();
    EXPECT_THAT(logs.All(), Not(HasSubstr(pass)));
  }
}

#endif  // _WIN32

// The URLs of a list, flattened, with "user|password" after each URL that has them.
std::vector<std::string> Flat(const std::vector<protocol::IceServer>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    for (const auto& u : s.URLs) {
      out.push_back(s.Username.empty() && s.Credential.empty()
                        ? u
                        : fmt::format("{} {}|{}", u, s.Username, s.Credential));
    }
  }
  return out;
}

TEST(IceSettings, FromTheEnvironment) {
  using V = std::vector<std::string>;
  struct Case {
    const char* servers;
    const char* addresses;
    V wantServers;
    V wantAddresses;
  } cases[] = {
      {nullptr, nullptr, Flat(IceSettings::Default().servers), {}},
#ifndef _WIN32
      // Set and empty: a program started with such a variable sees it so on Windows too, but
      // Windows' C runtime cannot make one while the program runs.
      {"", "", {}, {}},
#endif
      {"stun:127.0.0.1:3478", "127.0.0.1", {"stun:127.0.0.1:3478"}, {"127.0.0.1"}},
      {" stun:a.example:3478 ,turn:user:secret@b.example:3478,, ",
       "127.0.0.1, ::1",
       {"stun:a.example:3478", "turn:b.example:3478 user|secret"},
       {"127.0.0.1", "::1"}},
      // Time-limited credentials, percent-encoded as a URL must carry them.
      {"turn:1700000000%3A123456789:ab%2Fc%2Bd%3D%3D@t.example:3478?transport=tcp",
       nullptr,
       {"turn:t.example:3478?transport=tcp 1700000000:123456789|ab/c+d=="},
       {}},
  };
  for (const auto& c : cases) {
    ScopedEnv s("TESSARAN_ICE_SERVERS", c.servers);
    ScopedEnv a("TESSARAN_ICE_LOCAL_ADDRESSES", c.addresses);
    IceSettings got = IceSettings::FromEnvironment();
    EXPECT_EQ(Flat(got.servers), c.wantServers) << (c.servers ? c.servers : "(unset)");
    EXPECT_EQ(got.localAddresses, c.wantAddresses);
  }
  // The built-in entry: two STUN servers, on ports 3478 and 19302, in that order.
  const V def = Flat(IceSettings::Default().servers);
  ASSERT_EQ(def.size(), 2u);
  EXPECT_THAT(def[0], ::testing::MatchesRegex("stun:.*:3478"));
  EXPECT_THAT(def[1], ::testing::MatchesRegex("stun:.*:19302"));
}

TEST(IceSettings, ServerURLsForTheStackOrTheReasonTheyAreRefused) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* want;    // the stack's URL; empty when refused
    const char* reason;  // part of the reason when refused
  } cases[] = {
      {"stun:stun.example:3478", "", "", "stun://stun.example:3478", ""},
      {"stun:198.51.100.7", "", "", "stun://198.51.100.7:3478", ""},
      {"stun:[2001:db8::1]:19302", "", "", "stun://[2001:db8::1]:19302", ""},
      {"turn:t.example:3478?transport=udp", "1700000000:123456789", "q/Z+x9==",
       "turn://1700000000%3A123456789:q%2FZ%2Bx9%3D%3D@t.example:3478?transport=udp", ""},
      {"TURN:t.example", "u@x", "p%w", "turn://u%40x:p%25w@t.example:3478", ""},
      {"turn:t.example:443?transport=tcp", "u", "Pw9x", "turn://u:Pw9x@t.example:443?transport=tcp",
       ""},
      {"turn:t.example:3478", "", "", "", "utente o password TURN mancanti"},
      {"turn:t.example:3478", "u", "", "", "utente o password TURN mancanti"},
      // turns: through the host's TLS tunnel, which takes the server's place once it listens.
      {"turns:t.example:443?transport=tcp", "u", "Pw9x",
       "turn://u:Pw9x@t.example:443?transport=tcp", ""},
      {"turns:t.example", "u", "Pw9x", "turn://u:Pw9x@t.example:5349?transport=tcp", ""},
      {"turns:t.example:443?transport=udp", "u", "Pw9x", "", "solo con transport=tcp"},
      {"turn:u:p@t.example:3478", "", "", "", "vanno indicati a parte"},
      {"http://t.example", "", "", "", "schema non supportato"},
      {"t.example:3478", "", "", "", "schema non supportato"},
      {"stuns:s.example", "", "", "", "schema non supportato"},
      {"turn::3478", "u", "Pw9x", "", "nome host"},
      {"turn:t.example:99999", "u", "Pw9x", "", "porta non valida"},
      {"turn:t.example:34x", "u", "Pw9x", "", "porta non valida"},
      {"turn:t.example:", "u", "Pw9x", "", "porta non valida"},
      {"turn:[2001:db8::1", "u", "Pw9x", "", "senza ']'"},
      {"turn:t.example?transport=sctp", "u", "Pw9x", "", "parametro non supportato"},
      {"stun:s.example?transport=udp", "", "", "", "non ha parametri"},
      {"turn:bad host", "u", "Pw9x", "", "nome host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    IceURLCheck got = CheckIceURL(c.url, c.user, c.password);
    EXPECT_EQ(got.url, c.want);
    if (*c.want == '\0') {
      EXPECT_THAT(got.reason, HasSubstr(c.reason));
    }
    // What may be logged never holds the password.
    if (*c.password != '\0') {
      EXPECT_THAT(got.shown, Not(HasSubstr(c.password)));
    }
  }
  EXPECT_EQ(CheckIceURL("turn:u:secret@t.example", "", "").shown, "turn:…@t.example");
}

// TURN over TCP waits in reserve while TURN over UDP is there: libnice aborts when the TCP
// connection under the relayed candidate in use breaks beside another nominated pair.
TEST(IceSettings, TurnOverTCPOnlyWithoutUDPOrOnceAskedFor) {
  const protocol::IceServer udp{{"turn:t.example:3478?transport=udp"}, "u", "Pw9x"};
  const protocol::IceServer plain{{"turn:t.example:3478"}, "u", "Pw9x"};
  const protocol::IceServer tcp{{"turn:t.example:3478?transport=tcp"}, "u", "Pw9x"};
  const protocol::IceServer both{
      {"turn:t.example:3478?transport=udp", "turn:t.example:443?transport=tcp"}, "u", "Pw9x"};
  const protocol::IceServer tcpNoPassword{{"turn:t.example:3478?transport=tcp"}, "u", ""};
  const protocol::IceServer tls{{"turns:t.example:443?transport=tcp"}, "u", "Pw9x"};
  struct Case {
    std::vector<protocol::IceServer> servers;
    bool withUDP;
    bool heldBack;
  } cases[] = {
      {{both}, false, true},     {{plain, tcp}, false, true}, {{udp, tcp}, true, false},
      {{tcp}, false, false},     {{udp}, false, false},       {{udp, tcpNoPassword}, false, false},
      {{udp, tls}, false, true}, {{tls}, false, false},
  };
  for (const auto& c : cases) {
    IceSettings ice;
    ice.servers = c.servers;
    ice.turnOverTCPWithUDP = c.withUDP;
    EXPECT_EQ(HoldsBackTurnOverTCP(ice), c.heldBack) << &c - cases;
  }
}

TEST(IceSettings, FailureCauses) {
  struct Case {
    IceConfigured cfg;
    GatheredCandidates got;
    const char* cause;
  } cases[] = {
      {{false, 0}, {2, 0, 0, 0}, "no_turn"},    {{true, 0}, {2, 1, 0, 0}, "no_turn"},
      {{true, 0}, {2, 0, 0, 0}, "udp_blocked"}, {{true, 1}, {2, 1, 0, 0}, "turn_unreachable"},
      {{true, 1}, {2, 1, 0, 1}, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IceFailureCause(c.cfg, c.got), c.cause);
    EXPECT_FALSE(IceFailureText(c.cause).empty());
  }
}

}  // namespace
}  // namespace tessaran::webrtcagent
