// The host's proof of its installation to a relay: a keyed hash of the relay's name, so that
// the value a relay sees is worth nothing at any other relay.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "webrtcagent.h"

namespace tessaran::webrtcagent {

std::string HostKeyProof(std::string_view secret, std::string_view relayHost) {
  std::string data = "tessaran-relay-v1\n";
  for (char c : relayHost)
    data.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &macLen) == nullptr) {
    return {};
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < macLen; i += 3) {
    const unsigned v = (mac[i] << 16) | (mac[i + 1] << 8) | mac[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (i + 1 == macLen) {
    const unsigned v = mac[i] << 16;
    for (int shift : {18, 12}) out.push_back(kAlphabet[(v >> shift) & 63]);
  } else if (i + 2 == macLen) {
    const unsigned v = (mac[i] << 16) | (mac[i + 1] << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

}  // namespace tessaran::webrtcagent
