// The option parser: the input is split at NUL bytes into arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size && args.size() < 64; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  tessaran::config::Settings s;
  auto r = tessaran::config::ParseCommandLine("tessaran-host", args, s);
  if (r.status == tessaran::config::ParseResult::Ok) {
    tessaran::config::Resolve(s, r.explicitSet, {});
  }
  return 0;
}
