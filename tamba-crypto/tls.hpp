// TLS client configurations for relay servers, on OpenSSL.
//
// `pinned_tls_config` trusts exactly one certificate, named by the SHA-256
// digest of its DER bytes. `RelayCerts` accepts a certificate whose digest is
// one of its pins and leaves every other server to ordinary verification
// against a list of root authorities (the built-in public list unless a
// caller hands in its own), including the validity period and the host
// name. In both, the handshake signatures are still checked against the
// certificate's key, so a server must hold its certificate's private key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "tamba-base/error.hpp"

namespace tamba::crypto {

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client configuration. Cheap to copy; copies share the context.
class TlsConfig {
 public:
  SSL_CTX* native() const noexcept { return ctx_.get(); }

  // A client session for `host`, a DNS name or an IP address: the name is
  // sent as SNI (names only) and is what the certificate must match where the
  // verifier checks names.
  tamba::Result<SslPtr> session(std::string_view host) const;

  // Gives a session made elsewhere from this context (a stream library's
  // own) the same server-name checks as `session`.
  static tamba::Result<void> prepare(SSL* ssl, std::string_view host);

 private:
  friend tamba::Result<TlsConfig> make_tls_config(std::shared_ptr<const void> verifier,
                                                  int (*callback)(X509_STORE_CTX*, void*),
                                                  const void* arg, X509_STORE* roots);
  std::shared_ptr<SSL_CTX> ctx_;
};

// Fails with "bad certificate fingerprint" unless the text (white space
// around it ignored) is 64 hexadecimal digits.
tamba::Result<TlsConfig> pinned_tls_config(std::string_view fingerprint_text);

// A set of trusted root authorities.
class RootStore {
 public:
  // The public roots built into the program.
  static std::shared_ptr<const RootStore> builtin();
  // Roots from PEM text; an error when it holds no certificate or a bad one.
  static tamba::Result<std::shared_ptr<const RootStore>> from_pem(std::string_view pem);

  explicit RootStore(X509_STORE* store, std::size_t count) noexcept
      : store_(store), count_(count) {}
  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  X509_STORE* native() const noexcept { return store_; }
  std::size_t size() const noexcept { return count_; }

 private:
  X509_STORE* store_;
  std::size_t count_;
};

// The verifier of relay connections.
class RelayCerts {
 public:
  RelayCerts(std::vector<std::vector<std::uint8_t>> pins,
             std::shared_ptr<const RootStore> roots) noexcept
      : pins_(std::move(pins)), roots_(std::move(roots)) {}

  const std::vector<std::vector<std::uint8_t>>& pins() const noexcept { return pins_; }
  const std::shared_ptr<const RootStore>& roots() const noexcept { return roots_; }

  // A leaf whose digest equals a 32-byte pin is accepted at once; otherwise
  // the roots' verdict (chain, validity, host name) is returned unchanged.
  bool verify(X509_STORE_CTX* ctx) const;

 private:
  std::vector<std::vector<std::uint8_t>> pins_;
  std::shared_ptr<const RootStore> roots_;
};

// Copies the pins. `roots` defaults to the built-in public roots.
tamba::Result<std::shared_ptr<const RelayCerts>> relay_certs_verifier(
    std::span<const std::vector<std::uint8_t>> pins,
    std::shared_ptr<const RootStore> roots = nullptr);

// A client configuration whose server-certificate verifier is `verifier`.
tamba::Result<TlsConfig> relay_tls_config(std::shared_ptr<const RelayCerts> verifier);

}  // namespace tamba::crypto
