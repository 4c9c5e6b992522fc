// JSON form of the messages: a hand-written writer (its escaping rules are fixed), and each
// message's table of keys for the reader (json_reader.cpp).

#include <charconv>
#include <cmath>

#include "protocol.h"
#include "text.h"

namespace tessaran::protocol {

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  text::AppendEscaped(out, s, text::Escape::kJson);
  out.push_back('"');
}

// Copies a JSON value without insignificant white space, escaping <, >, & and U+2028/U+2029
// inside its strings the way the writer does and writing invalid UTF-8 as U+FFFD.
void AppendCompact(std::string& out, std::string_view raw) {
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out.push_back(c);
      out.push_back(raw[++i]);
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
    } else if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) >= 0x80) {
      // The reader lets invalid UTF-8 through inside strings; what is written is valid.
      const std::size_t n =
          static_cast<unsigned char>(c) >= 0x80 ? text::DecodeRune(raw, i).size : 1;
      text::AppendEscaped(out, raw.substr(i, n), text::Escape::kJson);
      i += n - 1;
    } else {
      out.push_back(c);
    }
  }
}

class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  void Str(std::string_view key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Key(key);
    AppendQuoted(out_, v);
  }
  void Bool(std::string_view key, bool v) {
    if (!v) return;
    Key(key);
    out_ += "true";
  }
  void Int(std::string_view key, std::int64_t v) {
    if (v == 0) return;
    Key(key);
    out_ += fmt::format("{}", v);
  }
  void Num(std::string_view key, double v) {
    if (v == 0) return;
    Key(key);
    out_ += FormatJSONNumber(v);
  }
  void Raw(std::string_view key, std::string_view v) {
    if (v.empty()) return;
    Key(key);
    AppendCompact(out_, v);
  }
  std::string Finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    if (out_.size() > 1) out_.push_back(',');
    AppendQuoted(out_, key);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exponent) {
    // "1e-07" is written "1e-7"; positive exponents keep their sign ("1e+21").
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string Encode(const SignalMessage& m) {
  ObjectWriter w;
  w.Str("type", m.Type, true);
  w.Str("peer", m.Peer);
  w.Str("pin", m.PIN);
  w.Str("reason", m.Reason);
  w.Str("sdp", m.SDP);
  w.Raw("candidate", m.Candidate);
  w.Str("hostName", m.HostName);
  w.Int("width", m.Width);
  w.Int("height", m.Height);
  w.Str("encoder", m.Encoder);
  w.Int("fps", m.FPS);
  w.Str("addr", m.Addr);
  w.Bool("pending", m.Pending);
  w.Str("nonce", m.Nonce);
  w.Str("proof", m.Proof);
  w.Str("fingerprint", m.Fingerprint);
  w.Raw("iceServers", m.IceServers);
  w.Str("cause", m.Cause);
  return w.Finish();
}

std::string Encode(const ControlMessage& m) {
  ObjectWriter w;
  w.Str("type", m.Type, true);
  w.Num("x", m.X);
  w.Num("y", m.Y);
  w.Int("button", m.Button);
  w.Num("deltaX", m.DeltaX);
  w.Num("deltaY", m.DeltaY);
  w.Str("code", m.Code);
  w.Str("text", m.Text);
  w.Str("preset", m.Preset);
  return w.Finish();
}

// ---------------------------------------------------------------------------------------------
// Messages read through the field table (json_reader.cpp)

Error Decode(std::string_view json, SignalMessage& m) {
  const JSONField fields[] = {
      {"type", &m.Type},         {"peer", &m.Peer},   {"pin", &m.PIN},
      {"reason", &m.Reason},     {"sdp", &m.SDP},     {"candidate", &m.Candidate, true},
      {"hostName", &m.HostName}, {"width", &m.Width}, {"height", &m.Height},
      {"encoder", &m.Encoder},   {"fps", &m.FPS},     {"iceServers", &m.IceServers, true},
      {"cause", &m.Cause},       {"addr", &m.Addr},   {"pending", &m.Pending},
      {"nonce", &m.Nonce},       {"proof", &m.Proof}, {"fingerprint", &m.Fingerprint},
  };
  return DecodeJSONObject(json, "SignalMessage", fields);
}

Error Decode(std::string_view json, ControlMessage& m) {
  const JSONField fields[] = {
      {"type", &m.Type},     {"x", &m.X},           {"y", &m.Y},
      {"button", &m.Button}, {"deltaX", &m.DeltaX}, {"deltaY", &m.DeltaY},
      {"code", &m.Code},     {"text", &m.Text},     {"preset", &m.Preset},
  };
  return DecodeJSONObject(json, "ControlMessage", fields);
}

Error DecodeCandidateInit(std::string_view json, CandidateInit& out) {
  // A candidate is an object: null, which decodes nothing, is refused as well.
  std::string_view t = json;
  const auto space = t.find_first_not_of(" \t\r\n");
  t.remove_prefix(space == std::string_view::npos ? t.size() : space);
  t = t.substr(0, t.find_last_not_of(" \t\r\n") + 1);
  if (t == "null") return Error("json: cannot unmarshal null into value of type CandidateInit");
  const JSONField fields[] = {
      {"candidate", &out.Candidate},
      {"sdpMid", &out.SDPMid, false, &out.HasSDPMid},
      {"sdpMLineIndex", &out.SDPMLineIndex, false, &out.HasSDPMLineIndex},
      {"usernameFragment", &out.UsernameFragment, false, &out.HasUsernameFragment},
  };
  return DecodeJSONObject(json, "CandidateInit", fields);
}

}  // namespace tessaran::protocol
