#include <windows.h>
// windows.h before wincrypt.h
#include <openssl/x509.h>
#include <wincrypt.h>

#include "trust_store.h"

namespace tessaran::webrtcagent {

// OpenSSL has no access to the Windows certificate store: the certificates of the current
// user's and the machine's "ROOT" stores (which include the ones Windows updates itself and
// those an administrator or a group policy adds) are copied into the context's store.
int addSystemTrustedRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
  for (DWORD location : locations) {
    HCERTSTORE sys =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
    if (!sys) continue;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(sys, c)) != nullptr) {
      const unsigned char* der = c->pbCertEncoded;
      X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (!x) continue;
      // A certificate present in both stores is refused the second time; that is fine.
      if (X509_STORE_add_cert(store, x) == 1) added++;
      X509_free(x);
    }
    CertCloseStore(sys, 0);
  }
  return added;
}

}  // namespace tessaran::webrtcagent
