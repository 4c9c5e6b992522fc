// The browser's offer: the H.264 payload to answer with and the m-lines' mids; and the names of
// the connection states.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

int ExtensionID(const GstSDPMedia* media, std::string_view uri) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(a->key, "extmap") != 0 || a->value == nullptr) continue;
    char* end = nullptr;
    long id = std::strtol(a->value, &end, 10);
    if (end == a->value || id <= 0 || id > 255) continue;
    while (*end != '\0' && *end != ' ') end++;  // past "/<direction>"
    while (*end == ' ') end++;
    std::string_view rest(end);
    if (rest.substr(0, rest.find(' ')) == uri) return static_cast<int>(id);
  }
  return 0;
}

Error ParseOffer(const std::string& sdpText, OfferInfo& info, GstSDPMessage** out) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    return Error("SDP dell'offerta non valido");
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return Error("SDP dell'offerta non valido: nessuna sezione media");
  }
  int best = -1, bestScore = -1;
  const GstSDPMedia* bestMedia = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    info.mids.emplace_back(mid != nullptr ? mid : "");
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); f++) {
      int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (caps == nullptr) continue;
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* enc = gst_structure_get_string(s, "encoding-name");
      if (enc != nullptr && g_ascii_strcasecmp(enc, "H264") == 0) {
        const char* mode = gst_structure_get_string(s, "packetization-mode");
        // GStreamer turns profile-level-id into profile and level fields.
        const char* plid = gst_structure_get_string(s, "profile-level-id");
        const char* profile = gst_structure_get_string(s, "profile");
        int score = 0;
        if (mode != nullptr && std::strcmp(mode, "1") == 0) score += 2;
        if ((plid != nullptr && g_ascii_strcasecmp(plid, "42e01f") == 0) ||
            g_strcmp0(profile, "constrained-baseline") == 0) {
          score += 1;
        }
        if (score > bestScore) {
          bestScore = score;
          best = pt;
          bestMedia = media;
        }
      }
      gst_caps_unref(caps);
    }
  }
  if (best < 0) {
    gst_sdp_message_free(sdp);
    return Error("l'offerta non contiene video H264");
  }
  info.payload = best;
  // The packets carry it in the one-byte header form: ids 1-14.
  int delayID = ExtensionID(bestMedia, kPlayoutDelayURI);
  info.playoutDelayID = delayID <= 14 ? delayID : 0;
  *out = sdp;
  return {};
}

namespace {

// The value of the first "a=<key>:" line, without surrounding blanks.
std::string firstAttribute(std::string_view sdp, std::string_view key) {
  while (!sdp.empty()) {
    const std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.size() < key.size() + 3 || line.substr(0, 2) != "a=" ||
        line.substr(2, key.size()) != key || line[2 + key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 3);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    return std::string(line);
  }
  return {};
}

}  // namespace

std::string OfferFingerprint(std::string_view sdp) { return firstAttribute(sdp, "fingerprint"); }
std::string OfferIceUfrag(std::string_view sdp) { return firstAttribute(sdp, "ice-ufrag"); }

std::string OfferSessionID(std::string_view sdp) {
  // "o=<username> <sess-id> <sess-version> IN IP4 <address>", at the start of a line.
  std::size_t at = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
  if (at == std::string_view::npos) return {};
  std::string_view line = sdp.substr(at + (sdp[at] == '\n' ? 3 : 2));
  line = line.substr(0, line.find_first_of("\r\n"));
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first + 1);
  return std::string(line.substr(0, line.find(' ')));
}

std::string_view ConnectionStateName(int state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
    default:
      return "unknown";
  }
}

}  // namespace tessaran::webrtcagent
