/*
 * Wraps libsodium for random bytes, SHA-256 and HMAC, and OpenSSL for HKDF. The libsodium wrappers
 * pass through sodium_ready first, so callers need no set-up step. A failure that is checked here
 * ends in panic, which is why these functions return plain values and no error.
 */
#include "tamba-crypto/primitives.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tamba::crypto {

void panic(const char* reason) noexcept {
  std::fprintf(stderr, "fatal: %s\n", reason);
  std::abort();
}

void sodium_ready() noexcept {
  // The static is initialised once, even with several threads arriving together. sodium_init
  // returns 1 when the library was already set up, so any value from 0 up counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("random source unavailable");
}

void random_fill(std::span<std::uint8_t> out) noexcept {
  sodium_ready();
  randombytes_buf(out.data(), out.size());
}

Digest sha256(std::initializer_list<Bytes> parts) noexcept {
  sodium_ready();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (Bytes part : parts) crypto_hash_sha256_update(&st, part.data(), part.size());
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  // The state can hold remains of secret input, such as the password spake_start hashes, so it is
  // wiped before the stack is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) noexcept {
  sodium_ready();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (Bytes part : parts) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

namespace {

struct KdfHandle {
  // Fetching an algorithm is costly, so hkdf_sha256 keeps one handle in a static and makes a new
  // context per call.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  ~KdfHandle() { EVP_KDF_free(kdf); }
};

}  // namespace

void hkdf_sha256(Bytes salt, Bytes ikm, Bytes info, std::span<std::uint8_t> out) noexcept {
  static const KdfHandle handle;
  if (handle.kdf == nullptr) panic("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(handle.kdf);
  if (ctx == nullptr) panic("HKDF unavailable");
  // OpenSSL takes non-const pointers but only reads these buffers.
  char digest[] = "SHA256";
  // An empty salt is left out: HKDF then uses zeros, which is the same key.
  OSSL_PARAM params[5];
  // Five slots are enough: digest, key, optional salt, info and the end marker.
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                           const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                           const_cast<std::uint8_t*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  // HKDF-SHA256 can give at most 255 * 32 = 8160 bytes; a longer request fails to derive and
  // aborts here.
  if (rc != 1) panic("32 bytes is a valid length");
}

}  // namespace tamba::crypto
