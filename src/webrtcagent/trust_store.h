// The certificate authorities a wss:// signalling service is checked against: the ones the
// operating system trusts.
#pragma once

#include <openssl/ssl.h>

namespace tessaran::webrtcagent {

// Adds the system's trusted root certificates to the context's store. Returns the number of
// certificates added (0 where the system's own locations are used instead).
int addSystemTrustedRoots(SSL_CTX* ctx);

}  // namespace tessaran::webrtcagent
