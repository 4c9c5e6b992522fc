// The JSON reader: one pass of RapidJSON's SAX parser over the text fills a table of fields.
// Lists of ICE servers, a small document of their own, are read as a tree.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol.h"
#include "text.h"

namespace tessaran::protocol {

namespace {

// The iterative parser keeps its state on the heap: the thread's stack stays flat however
// deeply the input nests.
constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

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
    case 5:
      return "uint16";
    default:
      return "bool";
  }
}

class DecodeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DecodeHandler> {
 public:
  DecodeHandler(std::string_view text, const rapidjson::MemoryStream& stream,
                std::string_view record, std::span<const JSONField> fields)
      : text_(text), stream_(stream), record_(record), fields_(fields) {}

  Error err;             // the first value of the wrong kind
  bool tooDeep = false;  // the parse stopped at a level past kMaxJSONDepth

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
        if (text::EqualFoldAscii(f.key, key)) {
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
    if (++depth_ > kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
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
    if (Store(f, v, s)) {
      if (f.present) *f.present = true;
    } else {
      TypeError(KindName(v), &f);
    }
    return true;
  }

  // False when the value is not stored: of the wrong kind for the field, or a number that does
  // not fit (reported here, with its text).
  bool Store(const JSONField& f, Value v, std::string_view s) {
    switch (f.target.index()) {
      case 0:
        if (v == Value::String) {
          *std::get<std::string*>(f.target) = text::SanitizeUtf8(s);
          return true;
        }
        break;
      case 1:
        if (v == Value::Number) {
          std::int64_t n = 0;
          if (ParseInt(s, n)) {
            *std::get<std::int64_t*>(f.target) = n;
            return true;
          }
          TypeError(fmt::format("number {}", s), &f);
          return false;
        }
        break;
      case 2:
        if (v == Value::Number) {
          double d = 0;
          if (ParseFloat(s, d)) {
            *std::get<double*>(f.target) = d;
            return true;
          }
          TypeError(fmt::format("number {}", s), &f);
          return false;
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
      case 5:
        if (v == Value::Number) {
          std::int64_t n = 0;
          if (ParseInt(s, n) && n >= 0 && n <= 0xFFFF) {
            *std::get<std::uint16_t*>(f.target) = static_cast<std::uint16_t>(n);
            return true;
          }
          TypeError(fmt::format("number {}", s), &f);
          return false;
        }
        break;
    }
    return false;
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

// What the fields hold before a decode, so that a text that turns out not to be JSON leaves
// them as they were: the text is parsed once, and the fields are written as it is read.
class FieldSnapshot {
 public:
  explicit FieldSnapshot(std::span<const JSONField> fields) : fields_(fields) {
    values_.reserve(fields.size());
    for (const JSONField& f : fields) {
      std::visit(
          [&](auto* p) {
            values_.emplace_back(std::in_place_type<std::remove_pointer_t<decltype(p)>>, *p);
          },
          f.target);
      present_.push_back(f.present != nullptr && *f.present);
    }
  }

  void Restore() const {
    for (std::size_t i = 0; i < fields_.size(); i++) {
      std::visit([&](auto* p) { *p = std::get<std::remove_pointer_t<decltype(p)>>(values_[i]); },
                 fields_[i].target);
      if (fields_[i].present) *fields_[i].present = present_[i];
    }
  }

 private:
  std::span<const JSONField> fields_;
  std::vector<
      std::variant<std::string, std::int64_t, double, bool, std::optional<bool>, std::uint16_t>>
      values_;
  std::vector<bool> present_;
};

int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; k++) {
    const int d = text::HexValue(s[k]);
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
  const FieldSnapshot before(fields);
  rapidjson::MemoryStream stream(json.data(), json.size());
  rapidjson::Reader reader;
  DecodeHandler handler(json, stream, record, fields);
  const rapidjson::ParseResult r = reader.Parse<kParseFlags>(stream, handler);
  Error syntax;
  if (handler.tooDeep) {
    syntax = Error(
        fmt::format("json: nested deeper than {} levels (offset {})", kMaxJSONDepth, r.Offset()));
  } else if (r.IsError()) {
    syntax = SyntaxError(r);
  } else if (stream.Tell() != json.size()) {
    // The reader stops at a NUL byte as if the text ended there.
    syntax = Error(
        fmt::format("json: The document root must not be followed by other values. (offset {})",
                    stream.Tell()));
  }
  if (syntax) {
    before.Restore();
    return syntax;
  }
  return handler.err;
}

Error DecodeIceServers(std::string_view json, std::vector<IceServer>& out) {
  // Iterative: however deep the text nests, the parse costs no stack.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(json.data(),
                                                                                json.size());
  if (doc.HasParseError()) return SyntaxError(doc);
  if (!doc.IsArray()) return Error("iceServers: non è una lista");
  if (doc.Size() > kMaxIceServers) {
    return Error(fmt::format("iceServers: più di {} voci", kMaxIceServers));
  }
  auto text = [](const rapidjson::Value& v, std::string& dst, std::string_view what) -> Error {
    if (!v.IsString()) return Error(fmt::format("iceServers: \"{}\" non è un testo", what));
    if (v.GetStringLength() > kMaxIceText) {
      return Error(fmt::format("iceServers: \"{}\" troppo lungo", what));
    }
    dst = text::SanitizeUtf8(std::string_view(v.GetString(), v.GetStringLength()));
    return {};
  };
  std::vector<IceServer> list;
  for (const auto& entry : doc.GetArray()) {
    if (!entry.IsObject()) return Error("iceServers: una voce non è un oggetto");
    IceServer s;
    for (rapidjson::SizeType i = 0; i < entry.MemberCount(); ++i) {
      const auto& member = entry.MemberBegin()[i];
      const std::string_view key(member.name.GetString(), member.name.GetStringLength());
      const rapidjson::Value& v = member.value;
      if (v.IsNull()) continue;
      if (key == "urls") {
        if (v.IsArray()) {
          if (v.Size() > kMaxIceURLs) {
            return Error(fmt::format("iceServers: più di {} URL in una voce", kMaxIceURLs));
          }
          for (const auto& u : v.GetArray()) {
            std::string url;
            if (Error err = text(u, url, "urls")) return err;
            s.URLs.push_back(std::move(url));
          }
        } else {
          std::string url;
          if (Error err = text(v, url, "urls")) return err;
          s.URLs.push_back(std::move(url));
        }
      } else if (key == "username") {
        if (Error err = text(v, s.Username, key)) return err;
      } else if (key == "credential") {
        if (Error err = text(v, s.Credential, key)) return err;
      }
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

}  // namespace tessaran::protocol
