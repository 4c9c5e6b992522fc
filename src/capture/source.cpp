// The screen source that captures read from, chosen once at start-up.
#include <mutex>

#include "capture.h"
#include "internal.h"

namespace tessaran::capture {
namespace {

std::mutex sourceMu;
std::string chosenSource;  // empty: the platform's first choice

}  // namespace

void UseScreenSource(const std::string& source) {
  std::lock_guard lock(sourceMu);
  chosenSource = source;
}

std::string screenSource() {
  std::lock_guard lock(sourceMu);
  return chosenSource.empty() ? std::string(firstScreenSource()) : chosenSource;
}

}  // namespace tessaran::capture
