#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core.h"
#include "core_platform.h"

namespace tessaran::log {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* file = nullptr;  // the log file, when one is open
  std::function<void(std::string_view)> sink;
};

Logger& L() {
  static Logger* logger = new Logger();  // never destroyed: threads may log until the very end
  return *logger;
}

// Appends the message with every control character (C0, DEL, C1) and every byte that is not
// UTF-8 written as an escape, so that text from outside can neither end the line nor steer a
// terminal.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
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
          hex(c);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of a well-formed UTF-8 sequence at i, or 0.
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
      if (i + k >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + k]);
      return b >= lo && b <= hi;
    };
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF &&
               cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 &&
               cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
      n = 4;
    }
    if (n == 0) {
      hex(c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      hex(c);  // a C1 control character, written as its two bytes
      hex(static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendEscaped(line, message);
  line.push_back('\n');
  return line;
}

void WriteLine(const std::string& line) {
  Logger& l = L();
  std::lock_guard lock(l.mu);
  std::FILE* out = l.file ? l.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (l.sink) l.sink(line);
}

}  // namespace

void Print(std::string_view message) { WriteLine(FormatLine(message)); }

void Fatal(std::string_view message) {
  WriteLine(FormatLine(message));
  std::fflush(nullptr);
  std::_Exit(1);
}

bool OpenFile(const std::string& path) {
  std::error_code ec;
  // The path is UTF-8 on every platform (a narrow std::filesystem::path is the ANSI code page
  // on Windows), so it goes through char8_t both ways.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  if (p.has_parent_path()) {
    std::u8string dir = p.parent_path().u8string();
    platform::MakeDirs(std::string(dir.begin(), dir.end()));
  }
  std::FILE* f = platform::OpenAppendPrivate(path);
  if (!f) return false;
  Logger& l = L();
  std::lock_guard lock(l.mu);
  if (l.file) std::fclose(l.file);
  l.file = f;
  return true;
}

void CloseFile() {
  Logger& l = L();
  std::lock_guard lock(l.mu);
  if (l.file) std::fclose(l.file);
  l.file = nullptr;
}

void SetTestSink(std::function<void(std::string_view)> sink) {
  Logger& l = L();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace tessaran::log
