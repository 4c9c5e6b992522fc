// config.json as the host reads it: any content gives a record (or a logged error), never a
// crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config.h"
#include "core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    tessaran::log::SetTestSink([](std::string_view) {});
    return "/tmp/tessaran-config-fuzz-" + std::to_string(::getpid()) + ".json";
  }();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  tessaran::config::savedConfig saved = tessaran::config::loadSavedConfig(path);
  tessaran::config::Settings s;
  tessaran::config::Resolve(s, {}, saved);
  return 0;
}
