/*
 * Builds TLS client configurations that decide for themselves which server certificate to accept.
 * One kind accepts a single pinned leaf certificate; the other accepts any of several pins and
 * otherwise falls back to ordinary verification against a root store. Both go through
 * make_tls_config, which ties the verifier's lifetime to the SSL_CTX. Each session then gets its
 * host name through prepare before the handshake, since the ordinary verification relies on it.
 */
#include "tamba-crypto/tls.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tamba-base/text.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-crypto/roots.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::crypto {

namespace {

using Sha256 = std::array<std::uint8_t, 32>;

// Hashes the whole DER encoding of the server's own certificate, so a renewed certificate has
// another digest even if its key is unchanged.
bool leaf_digest(X509_STORE_CTX* ctx, Sha256& out) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  unsigned int len = 0;
  return leaf != nullptr && X509_digest(leaf, EVP_sha256(), out.data(), &len) == 1 &&
         len == out.size();
}

// The verifier of a pinned configuration: only the one certificate.
struct Pinned {
  Sha256 want;

  // This replaces OpenSSL's chain verification altogether: issuer, dates and host name play no
  // part, the digest alone decides. The error code is set on both paths because the session later
  // reports it as its verify result.
  bool verify(X509_STORE_CTX* ctx) const {
    Sha256 got;
    if (leaf_digest(ctx, got) && ct_equal(got, want)) {
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return true;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return false;
  }
};

int pinned_callback(X509_STORE_CTX* ctx, void* arg) {
  return static_cast<const Pinned*>(arg)->verify(ctx) ? 1 : 0;
}

int relay_callback(X509_STORE_CTX* ctx, void* arg) {
  return static_cast<const RelayCerts*>(arg)->verify(ctx) ? 1 : 0;
}

// The verifier lives as long as the context: the context owns a reference.
void free_holder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL calls this when the SSL_CTX is freed, which drops the context's share in the verifier.
  delete static_cast<std::shared_ptr<const void>*>(ptr);
}

int holder_index() {
  // The index is registered once for the process, and a failure stays negative, which
  // make_tls_config checks.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_holder);
  return index;
}

tamba::Error tls_error(std::string text) {
  // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
  // failure of a later, unrelated call.
  ERR_clear_error();
  return tamba::Error(std::move(text));
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// The argument must point into the object the verifier owns, because the context keeps it as a raw
// pointer. A null root store leaves the context's own store in place, which suits a callback that
// does not consult it.
tamba::Result<TlsConfig> make_tls_config(std::shared_ptr<const void> verifier,
                                         int (*callback)(X509_STORE_CTX*, void*), const void* arg,
                                         X509_STORE* roots) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return tls_error("TLS configuration unavailable");
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  auto* holder = new std::shared_ptr<const void>(std::move(verifier));
  if (holder_index() < 0 || SSL_CTX_set_ex_data(raw, holder_index(), holder) != 1) {
    // The context did not take the holder, so free_holder will not see it and it has to be deleted
    // by hand. On later failures, freeing the context releases it.
    delete holder;
    return tls_error("TLS configuration unavailable");
  }
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return tls_error("TLS configuration unavailable");
  }
  // The context takes its own reference to the store, so the RootStore keeps and later frees its
  // own.
  if (roots != nullptr) SSL_CTX_set1_cert_store(raw, roots);
  // Without this mode a client would carry on with the handshake even after the callback rejected
  // the certificate.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, callback, const_cast<void*>(arg));
  TlsConfig config;
  config.ctx_ = std::move(ctx);
  return config;
}

tamba::Result<void> TlsConfig::prepare(SSL* ssl, std::string_view host) {
  const std::string name(host);
  // The OpenSSL calls below read a C string, so a name with a zero byte inside would be cut there
  // and a shorter name checked instead.
  if (name.empty() || name.find('\0') != std::string::npos) return tls_error("bad server name");
  bool ok;
  if (is_ip_literal(name)) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // since that TLS extension carries DNS names.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    // A wildcard must fill its whole label: "*.example.org" can match, "w*.example.org" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) return tls_error("bad server name");
  return {};
}

tamba::Result<SslPtr> TlsConfig::session(std::string_view host) const {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return tls_error("TLS session unavailable");
  if (auto r = prepare(ssl.get(), host); !r) return std::move(r).error();
  return ssl;
}

tamba::Result<TlsConfig> pinned_tls_config(std::string_view fingerprint_text) {
  const auto digest = hex_decode(trim_space(fingerprint_text));
  if (!digest || digest->size() != 32) return tamba::Error("bad certificate fingerprint");
  auto pinned = std::make_shared<Pinned>();
  std::copy(digest->begin(), digest->end(), pinned->want.begin());
  // The raw pointer is taken before the move below leaves the shared pointer empty.
  const Pinned* arg = pinned.get();
  return make_tls_config(std::move(pinned), pinned_callback, arg, nullptr);
}

RootStore::~RootStore() { X509_STORE_free(store_); }

tamba::Result<std::shared_ptr<const RootStore>> RootStore::from_pem(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return tls_error("bad root certificates");
  // Settles who owns the store at each exit: a count of zero frees it and reports an error,
  // otherwise the RootStore takes it over.
  auto roots_or_free = [&](std::size_t count) -> tamba::Result<std::shared_ptr<const RootStore>> {
    if (count == 0) {
      X509_STORE_free(store);
      return tls_error("bad root certificates");
    }
    return std::make_shared<const RootStore>(store, count);
  };
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return roots_or_free(0);
  std::size_t count = 0;
  bool bad = false;
  // Old entries must go first, or the check after the loop could mistake an earlier error for a
  // bad certificate.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++count;
    } else {
      bad = true;
    }
    X509_free(cert);
  }
  // The loop ends at the end of the text, or at a block that does not parse.
  const unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks leaves "no start line" as the last error, which is the normal end.
  // Any other error rejects the whole text, even when earlier certificates were good, so a damaged
  // bundle does not pass as a shorter one.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE))
    bad = true;
  BIO_free(bio);
  return roots_or_free(bad ? 0 : count);
}

std::shared_ptr<const RootStore> RootStore::builtin() {
  // Parsed on first use and then shared; a failure aborts, as there would be no roots to fall back
  // on.
  static const std::shared_ptr<const RootStore> roots = [] {
    auto parsed = from_pem(builtin_roots_pem());
    if (!parsed) panic("built-in root certificates unreadable");
    return std::move(parsed).value();
  }();
  return roots;
}

// A pin match accepts at once, without looking at issuer, dates or name. An empty pin list, or no
// match, leads to the ordinary check, so pins add accepted certificates and do not restrict them.
bool RelayCerts::verify(X509_STORE_CTX* ctx) const {
  Sha256 got;
  if (leaf_digest(ctx, got)) {
    for (const auto& pin : pins_) {
      if (pin.size() == got.size() && ct_equal(pin, got)) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return true;
      }
    }
  }
  // The context was set up over the roots' store with the session's host
  // name and purpose: ordinary verification.
  return X509_verify_cert(ctx) == 1;
}

tamba::Result<std::shared_ptr<const RelayCerts>> relay_certs_verifier(
    std::span<const std::vector<std::uint8_t>> pins, std::shared_ptr<const RootStore> roots) {
  if (!roots) roots = RootStore::builtin();
  return std::make_shared<const RelayCerts>(
      std::vector<std::vector<std::uint8_t>>(pins.begin(), pins.end()), std::move(roots));
}

tamba::Result<TlsConfig> relay_tls_config(std::shared_ptr<const RelayCerts> verifier) {
  if (!verifier) return tamba::Error("no certificate verifier");
  const RelayCerts* arg = verifier.get();
  // Argument and store are both read before the move. They stay valid afterwards because the
  // context holds the verifier.
  X509_STORE* store = verifier->roots()->native();
  return make_tls_config(std::move(verifier), relay_callback, arg, store);
}

}  // namespace tamba::crypto
