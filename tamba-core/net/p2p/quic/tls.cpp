/*
 * Makes a self-signed Ed25519 certificate from a seed, and reads such a key back out of a peer's
 * certificate. `TlsIdentity::make` derives the public key with libsodium, then lets GnuTLS build,
 * sign and load the certificate. The small handle owners free their GnuTLS objects on each return
 * path, so a failed step can simply return.
 */
#include "tamba-core/net/p2p/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>

namespace tamba::core::p2p::quic {
namespace {
struct Crt {
  gnutls_x509_crt_t p = nullptr;
  ~Crt() {
    if (p) gnutls_x509_crt_deinit(p);
  }
};
struct Key {
  gnutls_x509_privkey_t p = nullptr;
  ~Key() {
    if (p) gnutls_x509_privkey_deinit(p);
  }
};
tamba::Error tls_error(const char* what, int rc) {
  return tamba::Error(std::string(what) + ": " + gnutls_strerror(rc));
}
}  // namespace

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

tamba::Result<std::shared_ptr<TlsIdentity>> TlsIdentity::make(const crypto::Secret32& seed) {
  std::shared_ptr<TlsIdentity> out(new TlsIdentity());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(out->id_.data(), sk, seed.data());
  // Only the public half is kept. libsodium's secret key contains the seed, so the stack copy is
  // wiped with a call that the optimizer may not drop.
  sodium_memzero(sk, sizeof sk);

  Key key;
  Crt crt;
  int rc = gnutls_x509_privkey_init(&key.p);
  if (rc < 0) return tls_error("key", rc);
  // For Ed25519 GnuTLS takes the public key as x, no y, and the seed as the private part k.
  gnutls_datum_t x{out->id_.data(), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  rc = gnutls_x509_privkey_import_ecc_raw(key.p, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return tls_error("key import", rc);
  if ((rc = gnutls_x509_crt_init(&crt.p)) < 0) return tls_error("certificate", rc);
  const unsigned char serial[1] = {1};
  const std::time_t now = std::time(nullptr);
  // Each call runs only if the one before succeeded, so `rc` belongs to the first failure. Signing
  // comes last because the signature covers the fields set before it; passing the certificate as
  // its own issuer makes it self-signed.
  if ((rc = gnutls_x509_crt_set_version(crt.p, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt.p, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt.p, now - 86400)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.p, now + 10 * 365 * 86400L)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_COMMON_NAME, 0, "quorlet", 7)) <
          0 ||
      (rc = gnutls_x509_crt_set_key(crt.p, key.p)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt.p, crt.p, key.p, GNUTLS_DIG_SHA512, 0)) < 0)
    return tls_error("certificate", rc);
  if ((rc = gnutls_certificate_allocate_credentials(&out->cred_)) < 0)
    return tls_error("credentials", rc);
  if ((rc = gnutls_certificate_set_x509_key(out->cred_, &crt.p, 1, key.p)) < 0)
    return tls_error("credentials", rc);
  return out;
}

// Gives nullopt when there is no certificate, when it does not parse, or when its key is not
// Ed25519. Only the first certificate is read: in TLS that is the peer's own.
std::optional<EndpointId> tls_peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return std::nullopt;
  Crt crt;
  if (gnutls_x509_crt_init(&crt.p) < 0) return std::nullopt;
  if (gnutls_x509_crt_import(crt.p, &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.p, &curve, &x, &y) < 0) return std::nullopt;
  std::optional<EndpointId> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    out.emplace();
    std::memcpy(out->data(), x.data, 32);
  }
  // GnuTLS allocated both for the caller, so they are freed for a foreign curve too. Ed25519
  // leaves y empty, and freeing null does nothing.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace tamba::core::p2p::quic
