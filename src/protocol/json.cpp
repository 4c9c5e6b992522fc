// JSON form of the messages: a hand-written writer (its escaping rules are fixed) and a reader
// built on RapidJSON's SAX parser.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol.h"
#include "utf8.h"

namespace tessaran::protocol {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace utf8 {

// Decodes one character at s[i]; on an invalid or truncated sequence returns kInvalid with size 1.
Rune Decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t n = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < n && b(k) >= lo && b(k) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {
          ((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu),
          4};
  }
  return {kInvalid, 1};
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.cp == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace utf8

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (r.cp == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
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
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // The reader lets invalid UTF-8 through inside strings; what is written is valid.
      const utf8::Rune r = utf8::Decode(raw, i);
      if (r.cp == utf8::kInvalid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(raw.substr(i, r.size));
      }
      i += r.size - 1;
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
// Reader

namespace {

// The iterative parser keeps its state on the heap: the thread's stack stays flat however
// deeply the input nests.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the number text holds an integer that fits; "1.0", "1e2" and out-of-range values
// do not.
bool ParseInt(std::string_view s, std::int64_t& v) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Overflow (to infinity) is an error; underflow reads as zero.
bool ParseFloat(std::string_view s, double& v) {
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc()) {
    v = d;
    return res.ptr == s.data() + s.size();
  }
  if (res.ec != std::errc::result_out_of_range) return false;
  // Decide between overflow and underflow from the decimal magnitude of the text.
  std::size_t i = s[0] == '-' ? 1 : 0;
  long long mag = 0;
  bool seenDigit = false, afterPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; i++) {
    if (s[i] == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenDigit && s[i] == '0') {
      if (afterPoint) mag--;
      continue;
    }
    if (!seenDigit) {
      seenDigit = true;
      if (!afterPoint) mag++;
    } else if (!afterPoint) {
      mag++;
    }
  }
  long long exp = 0;
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto er = std::from_chars(e.data(), e.data() + e.size(), exp);
    if (er.ec != std::errc()) exp = (e[0] == '-') ? std::numeric_limits<int>::min() : 1 << 30;
  }
  if (mag + exp > 0) return false;
  v = s[0] == '-' ? -0.0 : 0.0;
  return true;
}

const char* TypeName(const JSONField& f) {
  switch (f.target.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "float64";
    default:
      return "bool";
  }
}

class DecodeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DecodeHandler> {
 public:
  DecodeHandler(std::string_view text, const rapidjson::MemoryStream& stream,
                std::string_view record, std::span<const JSONField> fields)
      : text_(text), stream_(stream), record_(record), fields_(fields) {}

  Error err;

  bool Null() { return Scalar(Value::Null, {}); }
  bool Bool(bool b) { return Scalar(b ? Value::True : Value::False, {}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Value::Number, std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Value::String, std::string_view(s, n));
  }
  bool StartObject() { return Open("object"); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open("array"); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ != 1) return true;
    std::string_view key(s, n);
    field_ = nullptr;
    for (const JSONField& f : fields_) {
      if (f.key == key) {
        field_ = &f;
        break;
      }
    }
    if (!field_) {
      for (const JSONField& f : fields_) {
        if (EqualFoldASCII(f.key, key)) {
          field_ = &f;
          break;
        }
      }
    }
    keyEnd_ = stream_.Tell();
    return true;
  }

 private:
  enum class Value { Null, True, False, Number, String };

  bool Open(const char* kind) {
    depth_++;
    if (depth_ == 1) {
      rootIsObject_ = kind[0] == 'o';
      if (!rootIsObject_) TypeError(kind, nullptr);
    } else if (depth_ == 2 && rootIsObject_ && field_ && !field_->raw) {
      TypeError(kind, field_);
    }
    return true;
  }

  bool Close() {
    if (depth_ == 2 && rootIsObject_ && field_ && field_->raw) StoreRaw(true);
    depth_--;
    return true;
  }

  bool Scalar(Value v, std::string_view s) {
    if (depth_ == 0) {
      // A bare value at the top: null decodes nothing, anything else is of the wrong kind.
      if (v != Value::Null) TypeError(KindName(v), nullptr);
      return true;
    }
    if (depth_ != 1 || !rootIsObject_ || !field_) return true;
    const JSONField& f = *field_;
    if (f.raw) {
      StoreRaw();
      return true;
    }
    if (v == Value::Null) {
      if (auto p = std::get_if<std::optional<bool>*>(&f.target)) (*p)->reset();
      return true;
    }
    switch (f.target.index()) {
      case 0:
        if (v == Value::String) {
          *std::get<std::string*>(f.target) = utf8::Sanitize(s);
          return true;
        }
        break;
      case 1:
        if (v == Value::Number) {
          std::int64_t n = 0;
          if (ParseInt(s, n)) {
            *std::get<std::int64_t*>(f.target) = n;
          } else {
            TypeError(fmt::format("number {}", s), &f);
          }
          return true;
        }
        break;
      case 2:
        if (v == Value::Number) {
          double d = 0;
          if (ParseFloat(s, d)) {
            *std::get<double*>(f.target) = d;
          } else {
            TypeError(fmt::format("number {}", s), &f);
          }
          return true;
        }
        break;
      case 3:
        if (v == Value::True || v == Value::False) {
          *std::get<bool*>(f.target) = v == Value::True;
          return true;
        }
        break;
      case 4:
        if (v == Value::True || v == Value::False) {
          *std::get<std::optional<bool>*>(f.target) = v == Value::True;
          return true;
        }
        break;
    }
    TypeError(KindName(v), &f);
    return true;
  }

  static const char* KindName(Value v) {
    switch (v) {
      case Value::Null:
        return "null";
      case Value::True:
      case Value::False:
        return "bool";
      case Value::Number:
        return "number";
      case Value::String:
        return "string";
    }
    return "value";
  }

  // closing: called at the end of an array or object, which the iterative parser reports
  // before it takes the closing bracket from the stream.
  void StoreRaw(bool closing = false) {
    std::size_t end = stream_.Tell();
    if (closing && end < text_.size() && (text_[end] == '}' || text_[end] == ']')) ++end;
    std::string_view raw = text_.substr(keyEnd_, end - keyEnd_);
    while (!raw.empty() && (IsSpace(raw.front()) || raw.front() == ':')) raw.remove_prefix(1);
    *std::get<std::string*>(field_->target) = std::string(raw);
  }

  void TypeError(std::string_view value, const JSONField* f) {
    if (err) return;  // the first error is the one reported
    if (f) {
      err = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", value,
                              record_, f->key, TypeName(*f)));
    } else {
      err = Error(fmt::format("json: cannot unmarshal {} into value of type {}", value, record_));
    }
  }

  std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  std::string_view record_;
  std::span<const JSONField> fields_;
  int depth_ = 0;
  bool rootIsObject_ = false;
  const JSONField* field_ = nullptr;
  std::size_t keyEnd_ = 0;
};

Error SyntaxError(const rapidjson::ParseResult& r) {
  if (r.Code() == rapidjson::kParseErrorDocumentEmpty) {
    return Error("unexpected end of JSON input");
  }
  return Error(
      fmt::format("json: {} (offset {})", rapidjson::GetParseError_En(r.Code()), r.Offset()));
}

// Stops the parse once arrays and objects nest deeper than the limit.
struct DepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
  int depth = 0;
  bool tooDeep = false;
  bool Open() {
    if (++depth <= kMaxJSONDepth) return true;
    tooDeep = true;
    return false;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

// Checks that the text is one well-formed JSON value, nested no deeper than kMaxJSONDepth, with
// nothing but white space after it.
Error Validate(std::string_view json) {
  rapidjson::MemoryStream stream(json.data(), json.size());
  rapidjson::Reader reader;
  DepthLimit limit;
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(stream, limit);
  if (limit.tooDeep) {
    return Error(
        fmt::format("json: nested deeper than {} levels (offset {})", kMaxJSONDepth, r.Offset()));
  }
  if (r.IsError()) return SyntaxError(r);
  // The reader stops at a NUL byte as if the text ended there.
  if (stream.Tell() != json.size()) {
    return Error(
        fmt::format("json: The document root must not be followed by other values. (offset {})",
                    stream.Tell()));
  }
  return {};
}

int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    const char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON text may escape half of a surrogate pair on its own ("\ud800"), as browsers write
// broken text; such a half reads as U+FFFD. The parser refuses it, so it is rewritten first.
// Returns false (and leaves out alone) when the text holds none.
bool ReplaceLoneSurrogates(std::string_view json, std::string& out) {
  bool changed = false, inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) continue;
    if (json[i + 1] != 'u') {
      i++;
      continue;
    }
    const int cp = Hex4(json, i + 2);
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += 1;
      continue;
    }
    if (cp <= 0xDBFF && json.compare(i + 6, 2, "\\u") == 0) {
      const int low = Hex4(json, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!changed) out.reserve(json.size());
    changed = true;
    out.append(json.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (changed) out.append(json.substr(copied));
  return changed;
}

}  // namespace

Error DecodeJSONObject(std::string_view json, std::string_view record,
                       std::span<const JSONField> fields) {
  std::string fixed;
  if (ReplaceLoneSurrogates(json, fixed)) json = fixed;
  if (Error err = Validate(json)) return err;
  rapidjson::MemoryStream stream(json.data(), json.size());
  rapidjson::Reader reader;
  DecodeHandler handler(json, stream, record, fields);
  reader.Parse<kParseFlags>(stream, handler);
  return handler.err;
}

Error Decode(std::string_view json, SignalMessage& m) {
  const JSONField fields[] = {
      {"type", &m.Type},         {"peer", &m.Peer},
      {"pin", &m.PIN},           {"reason", &m.Reason},
      {"sdp", &m.SDP},           {"candidate", &m.Candidate, true},
      {"hostName", &m.HostName}, {"width", &m.Width},
      {"height", &m.Height},     {"encoder", &m.Encoder},
      {"fps", &m.FPS},           {"addr", &m.Addr},
      {"pending", &m.Pending},   {"nonce", &m.Nonce},
      {"proof", &m.Proof},       {"fingerprint", &m.Fingerprint},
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
  if (Error err = Validate(json)) return err;
  rapidjson::Document doc;
  doc.Parse<kParseFlags & ~rapidjson::kParseNumbersAsStringsFlag>(json.data(), json.size());
  if (doc.HasParseError()) return SyntaxError(doc);
  if (!doc.IsObject()) return Error("json: cannot unmarshal into value of type CandidateInit");
  auto text = [](const rapidjson::Value& v) {
    return utf8::Sanitize(std::string_view(v.GetString(), v.GetStringLength()));
  };
  // By index: comparing rapidjson's member iterators is ambiguous in C++20.
  for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
    const auto& member = doc.MemberBegin()[i];
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& v = member.value;
    const bool known = key == "candidate" || key == "sdpMid" || key == "sdpMLineIndex" ||
                       key == "usernameFragment";
    if (!known || v.IsNull()) continue;
    const bool ok = key == "sdpMLineIndex" ? v.IsUint() && v.GetUint() <= 0xFFFF : v.IsString();
    if (!ok) {
      return Error(fmt::format("json: cannot unmarshal into field CandidateInit.{}", key));
    }
    if (key == "candidate") {
      out.Candidate = text(v);
    } else if (key == "sdpMid") {
      out.SDPMid = text(v);
      out.HasSDPMid = true;
    } else if (key == "sdpMLineIndex") {
      out.SDPMLineIndex = static_cast<std::uint16_t>(v.GetUint());
      out.HasSDPMLineIndex = true;
    } else {
      out.UsernameFragment = text(v);
      out.HasUsernameFragment = true;
    }
  }
  return {};
}

}  // namespace tessaran::protocol
