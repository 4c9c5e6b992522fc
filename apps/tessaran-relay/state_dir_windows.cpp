#include <cstdlib>

#include "options.h"

namespace tessaran::relay {

std::string DefaultStateDir() {
  if (const char* s = std::getenv("LOCALAPPDATA"); s && *s) {
    return std::string(s) + "\\Tessaran\\relay";
  }
  return "tessaran-relay-state";
}

}  // namespace tessaran::relay
