#include "pin_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "text.h"

namespace tessaran::webrtcagent {
namespace {

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NewNonce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return base64(bytes, sizeof bytes);
}

std::string PINProof(std::string_view pin, std::string_view nonce, std::string_view fingerprint) {
  std::string data = "tessaran-auth-v1\n";
  data.append(nonce);
  data.push_back('\n');
  data.append(fingerprint);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), pin.data(), static_cast<int>(pin.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
    return {};
  }
  return base64(mac, len);
}

bool ValidFingerprint(std::string_view fp) {
  constexpr std::string_view prefix = "sha-256 ";
  if (fp.size() != prefix.size() + 32 * 3 - 1 ||
      !text::EqualFoldAscii(fp.substr(0, prefix.size()), prefix)) {
    return false;
  }
  fp.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < fp.size(); i++) {
    const char c = fp[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool OfferCarriesFingerprint(std::string_view sdp, std::string_view fingerprint) {
  constexpr std::string_view attr = "a=fingerprint:";
  bool seen = false;
  while (!sdp.empty()) {
    const std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (line.size() < attr.size() || !text::EqualFoldAscii(line.substr(0, attr.size()), attr))
      continue;
    if (!text::EqualFoldAscii(trim(line.substr(attr.size())), fingerprint)) return false;
    seen = true;
  }
  return seen;
}

}  // namespace tessaran::webrtcagent
