// Hashes the relay needs (private to signaling): SHA-256 to keep host keys without keeping the
// keys, HMAC-SHA1 for TURN credentials, and base64 to write the credentials.
#pragma once

#include <string>
#include <string_view>

namespace tessaran::signaling {

// Raw digests (32 and 20 bytes).
std::string Sha256(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

std::string Base64(std::string_view bytes);

}  // namespace tessaran::signaling
