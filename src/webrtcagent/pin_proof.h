// The PIN proof: the host sends a viewer a fresh random nonce; the viewer answers with
//   base64(HMAC-SHA256(key = PIN, data = "tessaran-auth-v1\n" + nonce + "\n" + fingerprint))
// where fingerprint is "sha-256 AB:CD:..." of the certificate of its peer connection. The PIN
// never crosses the network, a proof is good for one nonce only, and the offer that follows
// must carry that certificate, so the proof cannot be lifted onto another peer connection.
#pragma once

#include <string>
#include <string_view>

namespace tessaran::webrtcagent {

// base64 of 32 bytes from the system's cryptographic source; empty if it fails.
std::string NewNonce();
// The proof a viewer that knows pin sends for nonce and fingerprint.
std::string PINProof(std::string_view pin, std::string_view nonce, std::string_view fingerprint);
// "sha-256 " followed by 32 bytes in hex with colons (either letter case).
bool ValidFingerprint(std::string_view fingerprint);
// The offer names a certificate, and every a=fingerprint line of it is this fingerprint
// (compared without regard to letter case).
bool OfferCarriesFingerprint(std::string_view sdp, std::string_view fingerprint);

}  // namespace tessaran::webrtcagent
