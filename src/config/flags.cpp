// The command-line options, read with the usual rules of single-dash long options: "-name",
// "--name", "-name=value", "-name value" (not for booleans), "--" ends the options.

#include <algorithm>
#include <limits>
#include <variant>

#include "config.h"
#include "core.h"
#include "text.h"

namespace tessaran::config {
namespace {

struct Option {
  std::string_view name;
  std::variant<std::string Settings::*, std::int64_t Settings::*, bool Settings::*> field;
  std::string_view help;
};

// In the order of definition.
const Option kOptions[] = {
    {"config", &Settings::Config, "Percorso file config.json persistente"},
    {"local", &Settings::Local, "Avvia server locale integrato (Web Viewer + Signaling su LAN)"},
    {"port", &Settings::Port, "Porta HTTP/WebSocket in modalità --local"},
    {"signaling", &Settings::Signaling, "URL WebSocket del Cloudflare Worker"},
    {"pin", &Settings::PIN, "PIN opzionale per accesso immediato"},
    {"code", &Settings::Code, "Codice Tessaran manuale a 9 cifre (default: persistente del PC)"},
    {"fps", &Settings::FPS, "Frame rate cattura schermo (30 o 60)"},
    {"bitrate", &Settings::Bitrate, "Bitrate video H.264 (es. 8M, 10M, 14M)"},
    {"encoder", &Settings::Encoder, "Encoder video: auto, amf, nvenc, qsv, videotoolbox, x264"},
    {"web-dir", &Settings::WebDir, "Percorso cartella apps/web-viewer"},
    {"log-file", &Settings::LogFile, "Percorso file di log (usato in modalità background)"},
    {"ask", &Settings::Ask,
     "Chiedi alla persona al PC di consentire ogni accesso remoto (pulsante \"Consenti\")"},
    {"ice-server", &Settings::IceServer,
     "Server ICE, URL separati da virgola (stun:host:porta, turn:host:porta?transport=udp)"},
    {"ice-user", &Settings::IceUser, "Utente dei server TURN di -ice-server"},
    {"ice-password", &Settings::IcePassword, "Password dei server TURN di -ice-server"},
    {"ca-file", &Settings::CAFile,
     "File PEM di autorità di certificazione aggiuntive per il signaling wss:// e i server TURN "
     "turns:"},
    {"autostart", &Settings::Autostart,
     "Avvio all'accesso dell'utente, senza console e con log su file: on o off"},
};

const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

enum class NumError { None, Syntax, Range };

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits (or after a base prefix).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer with an optional sign and base prefix: 0x/0X hexadecimal, 0o/0O or a leading 0
// octal, 0b/0B binary, else decimal; "_" may separate digits.
NumError ParseInteger(std::string_view s0, std::int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return NumError::Syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  bool underscores = false, overflow = false;
  const std::uint64_t maxVal = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    if (overflow) continue;
    if (v > (maxVal - d) / base) {
      overflow = true;
      continue;
    }
    v = v * base + d;
  }
  if (underscores && !UnderscoresOK(s0)) return NumError::Syntax;
  if (overflow || (!neg && v > maxVal - 1) || (neg && v > maxVal)) return NumError::Range;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return NumError::None;
}

bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// A double-quoted text with backslashes, quotes and unprintable bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  text::AppendEscaped(out, s, text::Escape::kQuoted);
  out.push_back('"');
  return out;
}

std::string NumErrorText(NumError e) {
  return e == NumError::Range ? "value out of range" : "parse error";
}

}  // namespace

std::string Usage(std::string_view program, const Settings& defaults) {
  std::vector<const Option*> sorted;
  for (const Option& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option* o : sorted) {
    std::string line = fmt::format("  -{}", o->name);
    std::string def;
    if (auto p = std::get_if<std::string Settings::*>(&o->field)) {
      line += " string";
      if (!(defaults.*(*p)).empty()) def = fmt::format(" (default {})", Quote(defaults.*(*p)));
    } else if (auto p = std::get_if<std::int64_t Settings::*>(&o->field)) {
      line += " int";
      if (defaults.*(*p) != 0) def = fmt::format(" (default {})", defaults.*(*p));
    } else {
      if (defaults.*std::get<bool Settings::*>(o->field)) def = " (default true)";
    }
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    line += def;
    out += line + "\n";
  }
  return out;
}

ParseResult ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             Settings& s) {
  const Settings defaults = s;
  ParseResult r;
  auto fail = [&](std::string message) {
    r.status = ParseResult::Failed;
    r.output = message + "\n" + Usage(program, defaults);
    return r;
  };
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    bool hasValue = false;
    std::string value;
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* o = Find(name);
    if (!o) {
      if (name == "help" || name == "h") {
        r.status = ParseResult::Help;
        r.output = Usage(program, defaults);
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (auto p = std::get_if<bool Settings::*>(&o->field)) {
      bool b = true;
      if (hasValue && !ParseBool(value, b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      s.*(*p) = b;
    } else {
      if (!hasValue && i + 1 < args.size()) {
        hasValue = true;
        value = args[++i];
      }
      if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
      if (auto p = std::get_if<std::int64_t Settings::*>(&o->field)) {
        std::int64_t n = 0;
        if (NumError e = ParseInteger(value, n); e != NumError::None) {
          return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                  NumErrorText(e)));
        }
        s.*(*p) = n;
      } else {
        s.*std::get<std::string Settings::*>(o->field) = value;
      }
    }
    r.explicitSet.insert(name);
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::vector<std::string> ExplicitArgs(const Settings& s, const std::set<std::string>& explicitSet) {
  std::vector<std::string> out;
  for (const Option& o : kOptions) {
    if (o.name == "autostart" || explicitSet.count(std::string(o.name)) == 0) continue;
    std::string value;
    if (auto p = std::get_if<std::string Settings::*>(&o.field)) {
      value = s.*(*p);
    } else if (auto p = std::get_if<std::int64_t Settings::*>(&o.field)) {
      value = std::to_string(s.*(*p));
    } else {
      value = s.*std::get<bool Settings::*>(o.field) ? "true" : "false";
    }
    out.push_back(fmt::format("-{}={}", o.name, value));
  }
  return out;
}

void Resolve(Settings& s, const std::set<std::string>& explicitSet, const savedConfig& saved) {
  auto given = [&](const char* name) { return explicitSet.count(name) > 0; };
  if (!given("signaling") && !saved.Signaling.empty()) s.Signaling = saved.Signaling;
  if (!given("pin") && !saved.PIN.empty()) s.PIN = saved.PIN;
  if (!given("code") && !saved.Code.empty()) s.Code = saved.Code;
  if (!given("fps") && saved.FPS > 0) s.FPS = saved.FPS;
  if (!given("bitrate") && !saved.Bitrate.empty()) s.Bitrate = saved.Bitrate;
  if (!given("encoder") && !saved.Encoder.empty()) s.Encoder = saved.Encoder;
  if (!given("local") && saved.Local) s.Local = *saved.Local;
  if (!given("port") && saved.Port > 0) s.Port = saved.Port;
  if (!given("log-file") && !saved.LogFile.empty()) s.LogFile = saved.LogFile;
  if (!given("ask") && saved.Ask) s.Ask = *saved.Ask;
  if (!given("ca-file") && !saved.CAFile.empty()) s.CAFile = saved.CAFile;
  if (!given("autostart") && !saved.Autostart.empty()) s.Autostart = saved.Autostart;
}

}  // namespace tessaran::config
