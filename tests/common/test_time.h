// Time limits of the tests. Every wait in a test waits for its event and gives up only after a
// generous limit; TESSARAN_TEST_TIME_SCALE (a positive number, default 1) multiplies every such
// limit for slow or overloaded machines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tessaran::testtime {

inline double Scale() {
  static const double scale = [] {
    const char* v = std::getenv("TESSARAN_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    return (end != v && s > 0 && s < 1000) ? s : 1.0;
  }();
  return scale;
}

// A limit scaled by TESSARAN_TEST_TIME_SCALE.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(ms.count()) * Scale()));
}

// Polls pred until it holds or the scaled limit has passed; true when it held.
template <class Rep, class Period>
bool WaitUntil(const std::function<bool()>& pred, std::chrono::duration<Rep, Period> limit) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tessaran::testtime
