#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core.h"
#include "core_platform.h"
#include "files.h"
#include "text.h"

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

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Text from outside can neither end the line nor steer a terminal.
  text::AppendEscaped(line, message, text::Escape::kLog);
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
    files::MakeDirs(std::string(dir.begin(), dir.end()));
  }
  std::FILE* f = files::OpenAppendPrivate(path);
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
