// The endpoint's TLS identity: a self-signed Ed25519 certificate made at
// bind time from the endpoint key. Peers check the key, not a chain: the
// client accepts only the endpoint key it dialed, the server requires a
// client certificate and reports its key as the remote id.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

#include "tamba-base/error.hpp"
#include "tamba-core/net/p2p/layer.hpp"

namespace tamba::core::p2p::quic {

class TlsIdentity {
 public:
  static tamba::Result<std::shared_ptr<TlsIdentity>> make(const crypto::Secret32& seed);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const EndpointId& id() const noexcept { return id_; }
  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }

 private:
  TlsIdentity() = default;
  EndpointId id_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The Ed25519 key of the session's peer certificate, if it has one.
std::optional<EndpointId> tls_peer_key(gnutls_session_t session);

}  // namespace tamba::core::p2p::quic
