// Collects the host's log lines for a test, from construction to destruction.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core.h"
#include "test_time.h"

namespace tessaran::logtest {

class LogCapture {
 public:
  LogCapture() {
    log::SetTestSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetTestSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until a line holding text has been logged count times.
  bool WaitFor(std::string_view text, int count = 1,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    return testtime::WaitUntil([&] { return Count(text) >= count; }, limit);
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tessaran::logtest
