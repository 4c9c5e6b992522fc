#include "trust_store.h"

namespace tessaran::webrtcagent {

// OpenSSL reads the distribution's certificate bundle from its default locations.
int addSystemTrustedRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  return 0;
}

}  // namespace tessaran::webrtcagent
