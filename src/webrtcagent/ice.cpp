// ICE: the servers and addresses from the environment, webrtcbin's ICE agent, and the text of
// candidates in both directions.
#include <nice/agent.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>

#include "rtc_internal.h"

namespace tessaran::webrtcagent {

namespace {

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = s.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// "stun:host:port" -> "stun://host:port" (webrtcbin's form); other schemes alike.
std::string ToGstURL(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}://{}", url.substr(0, colon), url.substr(colon + 1));
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme &&
         url[scheme.size()] == ':';
}

}  // namespace

IceSettings IceSettings::Default() {
  IceSettings s;
  s.servers = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};
  return s;
}

IceSettings IceSettings::FromEnvironment() {
  IceSettings s = Default();
  if (const char* v = std::getenv("TESSARAN_ICE_SERVERS"); v != nullptr) s.servers = SplitList(v);
  if (const char* v = std::getenv("TESSARAN_ICE_LOCAL_ADDRESSES"); v != nullptr) {
    s.localAddresses = SplitList(v);
  }
  return s;
}

void ConfigureIce(GstElement* webrtc, const IceSettings& ice) {
  // webrtcbin takes one STUN server and any number of TURN servers.
  bool stunSet = false;
  for (const auto& url : ice.servers) {
    if (HasScheme(url, "stun")) {
      if (!stunSet) g_object_set(webrtc, "stun-server", ToGstURL(url).c_str(), nullptr);
      stunSet = true;
    } else if (HasScheme(url, "turn") || HasScheme(url, "turns")) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", ToGstURL(url).c_str(), &ok);
    }
  }
  GstWebRTCICE* iceAgent = nullptr;
  g_object_get(webrtc, "ice-agent", &iceAgent, nullptr);
  if (iceAgent == nullptr) return;
  NiceAgent* nice = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent") != nullptr) {
    g_object_get(iceAgent, "agent", &nice, nullptr);
  }
  if (nice != nullptr) {
    // Never announce ports on the router by UPnP.
    g_object_set(nice, "upnp", FALSE, nullptr);
    for (const auto& addr : ice.localAddresses) {
      NiceAddress na;
      nice_address_init(&na);
      if (nice_address_set_from_string(&na, addr.c_str())) {
        nice_agent_add_local_address(nice, &na);
      } else {
        log::Printf("[webrtc] Indirizzo ICE locale non valido: {}", addr);
      }
    }
    g_object_unref(nice);
  }
  gst_object_unref(iceAgent);
}

std::string CandidateInitJSON(const std::string& candidate, const std::string& mid,
                              unsigned mline) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("candidate");
  w.String(candidate.c_str(), static_cast<rapidjson::SizeType>(candidate.size()));
  w.Key("sdpMid");
  w.String(mid.c_str(), static_cast<rapidjson::SizeType>(mid.size()));
  w.Key("sdpMLineIndex");
  w.Uint(mline);
  w.Key("usernameFragment");
  w.Null();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string CandidateAddress(std::string_view line) {
  int field = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (field == 4) return std::string(line.substr(pos, end - pos));
    field++;
    pos = end;
  }
  return {};
}

bool IsMDNSName(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() <= suffix.size()) return false;
  std::string_view tail = host.substr(host.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(),
                    [](char a, char b) { return g_ascii_tolower(a) == b; });
}

}  // namespace tessaran::webrtcagent
