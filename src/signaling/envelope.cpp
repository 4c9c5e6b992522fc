#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>

#include "protocol.h"
#include "room_store.h"
#include "text.h"

namespace tessaran::signaling {

namespace {

bool isPendingKey(std::string_view k) { return text::EqualFoldAscii(k, "pending"); }

// Writing is recursive: a value nested deeper than the protocol allows is refused first.
bool shallow(const rapidjson::Value& v, int depth) {
  if (depth > protocol::kMaxJSONDepth) return false;
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (!shallow(it->value, depth + 1)) return false;
    }
  } else if (v.IsArray()) {
    for (const auto& e : v.GetArray()) {
      if (!shallow(e, depth + 1)) return false;
    }
  }
  return true;
}

// The writer's rules for strings: <, > and & and the two line separators escaped. They occur
// only inside strings, so the finished text can be rewritten as a whole.
std::string escapeForPages(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool ParseEnvelope(std::string_view raw, const std::string& type, Envelope& out) {
  // Bytes that are not UTF-8 (a binary frame may hold any) become U+FFFD: the other side
  // reads text messages only.
  const std::string valid = text::SanitizeUtf8(raw);
  rapidjson::Document d;
  d.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(valid.data(),
                                                                                  valid.size());
  if (d.HasParseError() || !d.IsObject() || !shallow(d, 0)) return false;
  out.Type = type;
  out.Pending = false;
  // By index: comparing rapidjson's member iterators is ambiguous in C++20.
  for (rapidjson::SizeType i = 0; i < d.MemberCount();) {
    const auto& member = d.MemberBegin()[i];
    if (isPendingKey(std::string_view(member.name.GetString(), member.name.GetStringLength()))) {
      if (member.value.IsBool() && member.value.GetBool()) out.Pending = true;
      d.EraseMember(d.MemberBegin() + i);
    } else {
      ++i;
    }
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  out.Object = escapeForPages(std::string_view(sb.GetString(), sb.GetSize()));
  return true;
}

std::string RenderEnvelope(const Envelope& e, bool pending) {
  if (!pending) return e.Object + "\n";
  std::string line = e.Object.substr(0, e.Object.size() - 1);
  if (e.Object.size() > 2) line += ',';
  line += "\"pending\":true}\n";
  return line;
}

// A pairing notice: {"type":T,"peer":P} with the viewer's address for the host, and
// "pending":true when it concerns a viewer waiting for admission.
std::string Notice(std::string_view type, std::string_view peer, const std::string* addr,
                   bool pending) {
  std::string s =
      "{\"type\":" + protocol::QuoteJSON(type) + ",\"peer\":" + protocol::QuoteJSON(peer);
  if (pending) s += ",\"pending\":true";
  if (addr && !addr->empty()) s += ",\"addr\":" + protocol::QuoteJSON(*addr);
  s += "}\n";
  return s;
}

}  // namespace tessaran::signaling
