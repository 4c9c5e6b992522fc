#include "tls_context.h"

namespace tessaran::signaling {

namespace fs = std::filesystem;

TLSFiles::TLSFiles(std::string cert, std::string key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

Error TLSFiles::read(std::shared_ptr<TLSContext>& out) {
#ifdef TESSARAN_TLS
  if (cert_.empty() || key_.empty()) return Error("TLS: servono sia -tls-cert sia -tls-key");
  auto c = std::make_shared<TLSContext>();
  boost::system::error_code ec;
  c->ctx.set_options(boost::asio::ssl::context::default_workarounds |
                         boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                         boost::asio::ssl::context::no_tlsv1 |
                         boost::asio::ssl::context::no_tlsv1_1,
                     ec);
  c->ctx.use_certificate_chain_file(cert_, ec);
  if (ec) return Error(fmt::format("TLS: certificato {}: {}", cert_, ec.message()));
  c->ctx.use_private_key_file(key_, boost::asio::ssl::context::pem, ec);
  if (ec) return Error(fmt::format("TLS: chiave {}: {}", key_, ec.message()));
  out = std::move(c);
  return Error();
#else
  (void)out;
  return Error("TLS non disponibile in questa build");
#endif
}

Error TLSFiles::Load() {
  std::shared_ptr<TLSContext> c;
  std::error_code ec;
  const auto ct = fs::last_write_time(cert_, ec);
  const auto kt = fs::last_write_time(key_, ec);
  if (Error err = read(c); err) return err;
  std::lock_guard lock(mu_);
  current_ = std::move(c);
  certTime_ = ct;
  keyTime_ = kt;
  checked_ = std::chrono::steady_clock::now();
  return Error();
}

std::shared_ptr<TLSContext> TLSFiles::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < std::chrono::seconds(1)) return current_;
  checked_ = now;
  std::error_code e1, e2;
  const auto ct = fs::last_write_time(cert_, e1);
  const auto kt = fs::last_write_time(key_, e2);
  if (e1 || e2 || (ct == certTime_ && kt == keyTime_)) return current_;
  std::shared_ptr<TLSContext> c;
  if (Error err = read(c); err) {
    // Perhaps half written: tried again at the next change of either file.
    log::Printf("[local-sig] Nuovo certificato non caricato, resta il precedente: {}", err.Text());
  } else {
    current_ = std::move(c);
    log::Printf("[local-sig] Certificato TLS ricaricato da {}", cert_);
  }
  certTime_ = ct;
  keyTime_ = kt;
  return current_;
}

}  // namespace tessaran::signaling
