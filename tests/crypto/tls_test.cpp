// Relay TLS verifiers against loopback TLS servers with certificates made
// here: a test root, leaves it issued, self-signed and expired ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "child.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/tls.hpp"

namespace tamba::crypto {
namespace {

namespace fs = std::filesystem;

// Copies share the same key and certificate objects, which are freed with the last copy. This lets
// certificates be put in a vector by plain copying.
struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  // SHA-256 over the whole encoded certificate, 32 bytes. The tests use it as the pin, in raw
  // bytes or as hex.
  std::vector<std::uint8_t> digest() const {
    std::vector<std::uint8_t> out(32);
    unsigned int len = 0;
    X509_digest(cert.get(), EVP_sha256(), out.data(), &len);
    return out;
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into memory owned by the BIO, so the text is copied out before the BIO is
    // freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// Returns void because ASSERT_NE leaves the function with a plain return. The caller carries on
// after such a failure, with the test already marked as failed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and subject certificates, from which values such as "hash" and
  // "keyid:always" are worked out.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with the given names, valid from/to the offsets in
// days, signed by `issuer` or by itself.
Cert make_cert(const char* cn, const char* alt_names, long from_days, long to_days,
               const Cert* issuer, bool ca) {
  Cert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  // The version field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // The counter runs across calls, so no two certificates from the same issuer share a serial
  // number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
  // With -30 and -1 the certificate ran from thirty days ago until 86400 seconds before now, so it
  // has expired.
  X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate signs itself, so its issuer name is its own subject. The
  // subject therefore has to be filled in before this point.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
  }
  if (alt_names) add_ext(x, signer, NID_subject_alt_name, alt_names);
  // "hash" is computed from the public key, so the key must already be set. The authority
  // identifier of an issued leaf is taken from this extension in its issuer, which is why the root
  // gets one too.
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions above; a later
  // change would make it invalid.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// Holds one set of certificates and one server process for the whole suite. They are built once
// before its first test and only read afterwards, so the tests don't depend on their order.
// `connect` does the network work and reports the outcome, and the tests choose the configuration,
// the server and the host name.
class RelayTlsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "tamba-tls-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string.
    dir_ = new fs::path(mkdtemp(pattern.data()));
    // The root has to exist first, since certificates 0 and 3 are signed with its key.
    root_ = new Cert(make_cert("Tamba Test Root", nullptr, -1, 365, nullptr, true));
    certs_ = new std::vector<Cert>{
        make_cert("relay.test", "DNS:relay.test,IP:127.0.0.1", -1, 30, root_, false),  // 0: issued
        make_cert("old.test", "DNS:old.test", -30, -1, nullptr, false),  // 1: self-signed, expired
        make_cert("self.test", "DNS:relay.test", -1, 30, nullptr, false),  // 2: self-signed, valid
        make_cert("relay.test", "DNS:relay.test", -30, -1, root_, false),  // 3: issued, expired
    };
    // The child gets certificate and key paths in pairs. The position of a pair is the server
    // index used throughout the tests, so adding a certificate to the list also shifts kTls12.
    std::vector<std::string> args;
    for (std::size_t i = 0; i < certs_->size(); ++i) {
      const fs::path cert = *dir_ / ("cert" + std::to_string(i) + ".pem");
      const fs::path key = *dir_ / ("key" + std::to_string(i) + ".pem");
      std::ofstream(cert) << (*certs_)[i].pem();
      FILE* f = std::fopen(key.c_str(), "w");
      PEM_write_PrivateKey(f, (*certs_)[i].key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(f);
      args.push_back(cert);
      args.push_back(key);
    }
    // Servers kTls12 and kTls12 + 1: certificates 1 and 0 again, at most TLS 1.2.
    for (std::size_t i : {1, 0}) {
      args.push_back("tls1.2:" + (*dir_ / ("cert" + std::to_string(i) + ".pem")).string());
      args.push_back(*dir_ / ("key" + std::to_string(i) + ".pem"));
    }
    server_ = new test::PyChild("tls_server.py", args);
    std::istringstream ports(server_->recv());
    ports_ = new std::vector<int>;
    // The ports arrive as numbers separated by white space, in the order of the pairs, so
    // ports_[i] belongs to server i.
    for (int p; ports >> p;) ports_->push_back(p);
  }
  static void TearDownTestSuite() {
    // The child goes before the directory that holds its files, and the directory is removed
    // before the path naming it is deleted.
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
    delete root_;
    delete certs_;
    delete ports_;
  }

  static constexpr std::size_t kTls12 = 4;

  // A verify result of -1 means that no handshake was tried; OpenSSL's own codes start at 0, which
  // is X509_V_OK.
  struct Outcome {
    bool ok;
    long verify_result;
    int version = 0;  // the protocol version of a completed handshake
  };

  // Connects to server `index` over loopback and completes a handshake for
  // `host`; `ok` only when the server's greeting arrived.
  static Outcome connect(const TlsConfig& config, std::size_t index, const std::string& host) {
    EXPECT_EQ(ports_->size(), kTls12 + 2);
    // The EXPECT above doesn't stop the function, so the index is checked again before it is used.
    if (index >= ports_->size()) return {false, -1};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>((*ports_)[index]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The leading :: is needed: inside the class, plain `connect` would find this member function
    // instead of the socket call.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {false, -1};
    }
    auto ssl = config.session(host);
    EXPECT_TRUE(ssl.ok());
    if (!ssl.ok()) {
      close(fd);
      return {false, -1};
    }
    SSL_set_fd(ssl->get(), fd);
    bool ok = SSL_connect(ssl->get()) == 1;
    if (ok) {
      char buf[2];
      // In TLS 1.3 SSL_connect can succeed before the server has handled the client's last
      // message, so reading the greeting shows that both ends finished.
      ok = SSL_read(ssl->get(), buf, 2) == 2 && std::string(buf, 2) == "hi";
    }
    // This is read after failed handshakes too, because there it tells why the certificate was
    // refused.
    const long result = SSL_get_verify_result(ssl->get());
    const int version = ok ? SSL_version(ssl->get()) : 0;
    // OpenSSL's error queue belongs to the thread, and entries left by a refused handshake could
    // be taken for errors of a later connection.
    ERR_clear_error();
    // SSL_set_fd doesn't hand over ownership of the socket, so it is closed here.
    close(fd);
    return {ok, result, version};
  }

  // A store that trusts the test root and nothing else, so only certificates 0 and 3 can chain to
  // it.
  static std::shared_ptr<const RootStore> test_roots() {
    auto roots = RootStore::from_pem(root_->pem());
    EXPECT_TRUE(roots.ok());
    return *roots;
  }

  static TlsConfig relay_config(std::vector<std::vector<std::uint8_t>> pins,
                                std::shared_ptr<const RootStore> roots) {
    auto verifier = relay_certs_verifier(pins, std::move(roots));
    EXPECT_TRUE(verifier.ok());
    auto config = relay_tls_config(*verifier);
    EXPECT_TRUE(config.ok());
    return *config;
  }

  static fs::path* dir_;
  static Cert* root_;
  static std::vector<Cert>* certs_;
  static test::PyChild* server_;
  static std::vector<int>* ports_;
};

// Static members need a definition outside the class. They start as null and are set in
// SetUpTestSuite.
fs::path* RelayTlsFixture::dir_;
Cert* RelayTlsFixture::root_;
std::vector<Cert>* RelayTlsFixture::certs_;
test::PyChild* RelayTlsFixture::server_;
std::vector<int>* RelayTlsFixture::ports_;

TEST(RelayPinnedText, Forms) {
  const std::string hex64(64, 'a');
  // White space is dropped at the ends but refused in the middle, and upper-case digits count. 62
  // and 66 digits would be 31 and 33 whole bytes, so an even number of digits isn't enough.
  const std::pair<std::string, bool> cases[] = {
      {hex64, true},
      {hex64 + "\n", true},
      {"  " + hex64 + " \t", true},
      {std::string(64, 'F'), true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(32, 'a') + " " + std::string(32, 'a'), false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto config = pinned_tls_config(text);
    EXPECT_EQ(config.ok(), ok) << text;
    if (!config.ok()) {
      EXPECT_EQ(config.error().message(), "bad certificate fingerprint");
    }
  }
}

TEST_F(RelayTlsFixture, PinnedAcceptsOnlyItsCertificate) {
  struct Case {
    std::size_t pinned, server;
    bool ok;
  };
  const Case cases[] = {
      {1, 1, true},  // self-signed, expired and for another name: the pin decides
      {2, 2, true},
      {1, 2, false},  // another certificate
      {0, 2, false},
  };
  for (const Case& c : cases) {
    // The newline imitates a fingerprint read as a line of text and has to be trimmed.
    auto config = pinned_tls_config(hex_encode((*certs_)[c.pinned].digest()) + "\n");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(connect(*config, c.server, "relay.test").ok, c.ok) << c.pinned << " " << c.server;
  }
}

TEST_F(RelayTlsFixture, RelayCertsPinsThenRoots) {
  const auto pin = [](std::size_t i) { return (*certs_)[i].digest(); };
  // The first 31 bytes are right, so comparing only the shorter length would wrongly match.
  // Neither this pin nor the 33-byte one makes the configuration fail; they just match nothing,
  // and the roots decide.
  auto short_pin = pin(1);
  short_pin.pop_back();
  auto long_pin = pin(1);
  long_pin.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> pins;
    std::size_t server;
    std::string host;
    bool ok;
    long verify_result;
  };
  // A matching pin gives X509_V_OK even for an expired certificate or another name, and it may
  // stand anywhere in the list. Without a match the chain, dates and name are checked, and each
  // refusal has its own code.
  const Case cases[] = {
      {"issued, right name", {}, 0, "relay.test", true, X509_V_OK},
      {"issued, IP name", {}, 0, "127.0.0.1", true, X509_V_OK},
      {"issued, other name", {}, 0, "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"issued, expired", {}, 3, "relay.test", false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed, unpinned",
       {pin(1)},
       2,
       "relay.test",
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"pinned self-signed expired other name", {pin(0), pin(1)}, 1, "relay.test", true, X509_V_OK},
      {"pinned issued expired", {pin(3)}, 3, "relay.test", true, X509_V_OK},
      {"31-byte pin", {short_pin}, 1, "relay.test", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"33-byte pin", {long_pin}, 1, "relay.test", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  const auto roots = test_roots();
  for (const Case& c : cases) {
    const Outcome o = connect(relay_config(c.pins, roots), c.server, c.host);
    EXPECT_EQ(o.ok, c.ok) << c.what;
    EXPECT_EQ(o.verify_result, c.verify_result)
        << c.what << ": " << X509_verify_cert_error_string(o.verify_result);
  }
}

TEST_F(RelayTlsFixture, BothVerifiersSpeakTls12And13) {
  auto pinned = pinned_tls_config(hex_encode((*certs_)[1].digest()));
  ASSERT_TRUE(pinned.ok());
  const TlsConfig relay = relay_config({}, test_roots());
  struct Case {
    const char* what;
    // A reference, so both configurations must outlive the table; they are locals declared above
    // it.
    const TlsConfig& config;
    std::size_t server;
    int version;
  };
  // Each pair of rows uses the same certificate on two servers, so only the protocol version
  // differs: certificate 1 on servers 1 and 4, certificate 0 on servers 0 and 5.
  const Case cases[] = {
      {"pinned, 1.3", *pinned, 1, TLS1_3_VERSION},
      {"pinned, 1.2", *pinned, kTls12, TLS1_2_VERSION},
      {"roots, 1.3", relay, 0, TLS1_3_VERSION},
      {"roots, 1.2", relay, kTls12 + 1, TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    const Outcome o = connect(c.config, c.server, "relay.test");
    EXPECT_TRUE(o.ok) << c.what;
    EXPECT_EQ(o.version, c.version) << c.what;
  }
}

TEST_F(RelayTlsFixture, BuiltInRootsDoNotKnowTheTestRoot) {
  const auto builtin = RootStore::builtin();
  // Shows that the built-in store is filled, so the refusal below comes from the missing test root
  // and not from an empty store.
  EXPECT_GT(builtin->size(), 100u);
  const Outcome issued = connect(relay_config({}, builtin), 0, "relay.test");
  EXPECT_FALSE(issued.ok);
  // The issued leaf names an issuer that isn't in the store. The self-signed one below is its own
  // issuer, hence the different code.
  EXPECT_EQ(issued.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  const Outcome self = connect(relay_config({}, nullptr), 2, "relay.test");
  EXPECT_FALSE(self.ok);
  EXPECT_EQ(self.verify_result, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST(RelayRootStore, BadPemIsRefused) {
  // The last text has proper PEM markers and valid base64, but the three bytes inside are no
  // certificate.
  for (const char* pem : {"", "not a certificate",
                          "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto r = RootStore::from_pem(pem);
    EXPECT_FALSE(r.ok()) << pem;
  }
}

TEST(RelayTlsSession, NeedsAServerName) {
  // No connection is made here, so the fingerprint only has to have the right form.
  auto config = pinned_tls_config(std::string(64, '0'));
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->session("").ok());
  EXPECT_TRUE(config->session("relay.test").ok());
  // An IPv6 address is accepted as a server name as well as a DNS name.
  EXPECT_TRUE(config->session("::1").ok());
}

}  // namespace
}  // namespace tamba::crypto
