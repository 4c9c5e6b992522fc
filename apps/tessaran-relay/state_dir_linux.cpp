#include <cstdlib>

#include "options.h"

namespace tessaran::relay {

std::string DefaultStateDir() {
  // systemd's StateDirectory= names the folder it made for the service.
  if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) return s;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) {
    return std::string(s) + "/tessaran-relay";
  }
  if (const char* h = std::getenv("HOME"); h && *h) {
    return std::string(h) + "/.local/state/tessaran-relay";
  }
  return "tessaran-relay-state";
}

}  // namespace tessaran::relay
