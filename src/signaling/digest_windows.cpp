#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include "digest.h"

namespace tessaran::signaling {

namespace {

// One digest with the system's primitives; an empty result if the provider fails.
std::string digest(LPCWSTR algorithm, bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr,
                                  hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) != 0) {
    return {};
  }
  DWORD size = 0, got = 0;
  std::string out;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got,
                        0) == 0 &&
      BCryptCreateHash(alg, &h, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                       static_cast<ULONG>(key.size()), 0) == 0) {
    out.resize(size);
    if (BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                       static_cast<ULONG>(data.size()), 0) != 0 ||
        BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), size, 0) != 0) {
      out.clear();
    }
    BCryptDestroyHash(h);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  return digest(BCRYPT_SHA256_ALGORITHM, false, {}, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return digest(BCRYPT_SHA1_ALGORITHM, true, key, data);
}

}  // namespace tessaran::signaling
