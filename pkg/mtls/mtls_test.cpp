#include "pkg/mtls/mtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mtls/pem.h"
#include "tests/support/testing.h"

extern char** environ;

namespace ow::mtls {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;

// ---------------------------------------------------------------------------------------------
// Test support.

using ow::testing::TempDir;

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs /usr/bin/openssl with `args` (no shell), standard input from /dev/null.
RunResult RunOpenSSL(const std::vector<std::string>& args) {
  RunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> argv_storage = {"/usr/bin/openssl"};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string X509Text(const TempDir& dir, const std::string& name, std::string_view pem) {
  RunResult r = RunOpenSSL({"x509", "-in", dir.WriteFile(name, pem), "-noout", "-text", "-nameopt",
                            "oneline,show_type"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

X509Ptr ParseCert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<TLSConfig> Server(std::string_view ca, std::string_view cert, std::string_view key) {
  std::istringstream a{std::string(ca)}, c{std::string(cert)}, k{std::string(key)};
  return ServerConfig(a, c, k);
}
Result<TLSConfig> Client(std::string_view ca, std::string_view cert, std::string_view key) {
  std::istringstream a{std::string(ca)}, c{std::string(cert)}, k{std::string(key)};
  return ClientConfig(a, c, k);
}

std::string LastOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void SetTimeouts(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TLS server on 127.0.0.1 that accepts one connection per Serve() call with a context made
// from a server configuration, and sends "hello" after a successful handshake.
class TestServer {
 public:
  explicit TestServer(SslCtxPtr ctx) : ctx_(std::move(ctx)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) {
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TestServer() { close(fd_); }
  int Port() const { return port_; }

  // "ok" after a successful handshake, else the OpenSSL error.
  std::future<std::string> Serve() {
    return std::async(std::launch::async, [this]() -> std::string {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return "accept timed out";
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return "accept failed";
      SetTimeouts(conn);
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), conn);
      std::string result;
      if (SSL_accept(ssl.get()) == 1) {
        result = "ok";
        SSL_write(ssl.get(), "hello", 5);
        SSL_shutdown(ssl.get());
      } else {
        result = LastOpenSSLError();
      }
      ssl.reset();
      close(conn);
      return result;
    });
  }

 private:
  SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
};

// Dials the server with a client context; "hello" when the server's greeting arrived, else the
// OpenSSL error of the failing step.
std::string Dial(SSL_CTX* ctx, int port, const std::string& name = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  std::string result;
  if (auto set = SetServerName(ssl.get(), name + ":" + std::to_string(port)); !set) {
    result = set.error().Text();
  } else if (SSL_connect(ssl.get()) != 1) {
    result = "connect: " + LastOpenSSLError();
  } else {
    char buf[16];
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    result = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "read: " + LastOpenSSLError();
  }
  ssl.reset();
  close(fd);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Shared certificates: key generation is the slow part, so each authority is made once.

struct Material {
  PEMPair rsa_ca;     // RSA 4096, self-signed
  PEMPair rsa_leaf;   // under rsa_ca, asked for ECDSA
  PEMPair rsa_leaf2;  // under rsa_ca, for the client side
  PEMPair ec_ca;      // P-384, self-signed
  PEMPair ec_leaf;    // under ec_ca
  Clock::time_point validity;
};

class MTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_ = new Material();
    m_->validity = std::chrono::floor<std::chrono::seconds>(Clock::now() + std::chrono::hours(24));

    auto rsa_ca = GenerateCA("Test RSA CA", m_->validity, RSAKey);
    ASSERT_TRUE(rsa_ca) << rsa_ca.error().Text();
    m_->rsa_ca = *rsa_ca;
    auto ec_ca = GenerateCA("Test EC CA", m_->validity, ECDSAKey);
    ASSERT_TRUE(ec_ca) << ec_ca.error().Text();
    m_->ec_ca = *ec_ca;

    auto rsa_pair = RSACA();
    CertRequestConfig req;
    req.CN = "localhost";
    req.Validity = m_->validity;
    req.IP = {"127.0.0.1"};
    req.DNS = {"localhost"};
    req.CA = rsa_pair;
    req.KeyAlg = ECDSAKey;  // the RSA authority's type wins
    auto leaf = GenerateKeyPair(req);
    ASSERT_TRUE(leaf) << leaf.error().Text();
    m_->rsa_leaf = *leaf;
    req.CN = "client";
    auto leaf2 = GenerateKeyPair(req);
    ASSERT_TRUE(leaf2) << leaf2.error().Text();
    m_->rsa_leaf2 = *leaf2;

    auto ec_pair = X509KeyPair(m_->ec_ca.cert, m_->ec_ca.key);
    ASSERT_TRUE(ec_pair) << ec_pair.error().Text();
    req.CN = "node-1";
    req.IP = {"127.0.0.1", "::1"};
    req.DNS = {"localhost", "node-1"};
    req.CA = *ec_pair;
    req.KeyAlg = RSAKey;  // the ECDSA authority's type wins
    auto ec_leaf = GenerateKeyPair(req);
    ASSERT_TRUE(ec_leaf) << ec_leaf.error().Text();
    m_->ec_leaf = *ec_leaf;
  }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(m_, nullptr); }

  static KeyPair RSACA() {
    auto pair = X509KeyPair(m_->rsa_ca.cert, m_->rsa_ca.key);
    EXPECT_TRUE(pair) << pair.error().Text();
    return *pair;
  }

  static Material* m_;
};
Material* MTLSTest::m_ = nullptr;

constexpr std::string_view kSubjectPrefix =
    "C = PRINTABLESTRING:United States, ST = PRINTABLESTRING:CA, L = PRINTABLESTRING:, "
    "street = PRINTABLESTRING:, postalCode = PRINTABLESTRING:, O = PRINTABLESTRING:Tavrex Inc, "
    "CN = ";

// ---------------------------------------------------------------------------------------------
// Certificates as openssl sees them.

TEST_F(MTLSTest, SelfSignedECDSAAuthority) {
  TempDir dir;
  std::string text = X509Text(dir, "ca.pem", m_->ec_ca.cert);
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA384"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (384 bit)"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-384"));
  EXPECT_THAT(text, HasSubstr(std::string("Subject: ") + std::string(kSubjectPrefix) +
                              "PRINTABLESTRING:Test EC CA\n"));
  EXPECT_THAT(text, HasSubstr(std::string("Issuer: ") + std::string(kSubjectPrefix) +
                              "PRINTABLESTRING:Test EC CA\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, "
                              "Certificate Sign\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Client "
                              "Authentication, TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE\n"));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
  EXPECT_THAT(m_->ec_ca.key, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_THAT(m_->ec_ca.cert, StartsWith("-----BEGIN CERTIFICATE-----\n"));

  RunResult verify = RunOpenSSL({"verify", "-CAfile", dir / "ca.pem", dir / "ca.pem"});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr(": OK"));
}

TEST_F(MTLSTest, CertificateUnderECDSAAuthority) {
  TempDir dir;
  dir.WriteFile("ca.pem", m_->ec_ca.cert);
  std::string text = X509Text(dir, "leaf.pem", m_->ec_leaf.cert);
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA384"));  // the signer's hash
  EXPECT_THAT(text, HasSubstr("Public-Key: (256 bit)"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, HasSubstr(std::string("Subject: ") + std::string(kSubjectPrefix) +
                              "PRINTABLESTRING:node-1\n"));
  EXPECT_THAT(text, HasSubstr(std::string("Issuer: ") + std::string(kSubjectPrefix) +
                              "PRINTABLESTRING:Test EC CA\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication, TLS Web Server Authentication"));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  EXPECT_THAT(text, Not(HasSubstr("CA:TRUE")));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n                DNS:localhost, "
                              "DNS:node-1, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"));
  EXPECT_THAT(m_->ec_leaf.key, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));

  for (const char* purpose : {"sslserver", "sslclient"}) {
    RunResult verify =
        RunOpenSSL({"verify", "-purpose", purpose, "-CAfile", dir / "ca.pem", dir / "leaf.pem"});
    EXPECT_EQ(verify.exit_code, 0) << purpose << ": " << verify.output;
    EXPECT_THAT(verify.output, HasSubstr("leaf.pem: OK"));
  }
  // Signed by the EC authority only: the RSA authority does not vouch for it.
  dir.WriteFile("other.pem", m_->rsa_ca.cert);
  RunResult wrong = RunOpenSSL({"verify", "-CAfile", dir / "other.pem", dir / "leaf.pem"});
  EXPECT_NE(wrong.exit_code, 0) << wrong.output;

  // SEC 1 key block with the named curve, as "openssl ec" reads it.
  RunResult key =
      RunOpenSSL({"ec", "-in", dir.WriteFile("key.pem", m_->ec_leaf.key), "-noout", "-text"});
  EXPECT_EQ(key.exit_code, 0) << key.output;
  EXPECT_THAT(key.output, HasSubstr("ASN1 OID: prime256v1"));
}

TEST_F(MTLSTest, RSAAuthorityAndCertificate) {
  TempDir dir;
  std::string ca_text = X509Text(dir, "ca.pem", m_->rsa_ca.cert);
  EXPECT_THAT(ca_text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(ca_text, HasSubstr("Public-Key: (4096 bit)"));
  EXPECT_THAT(ca_text, HasSubstr("Exponent: 65537"));
  EXPECT_THAT(ca_text, HasSubstr("Digital Signature, Certificate Sign"));
  EXPECT_THAT(ca_text, HasSubstr("CA:TRUE"));
  EXPECT_THAT(m_->rsa_ca.key, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));

  // Asked for ECDSA under an RSA authority: RSA 2048.
  std::string text = X509Text(dir, "leaf.pem", m_->rsa_leaf.cert);
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: rsaEncryption"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, HasSubstr(std::string("Subject: ") + std::string(kSubjectPrefix) +
                              "PRINTABLESTRING:localhost\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  EXPECT_THAT(text, HasSubstr("DNS:localhost, IP Address:127.0.0.1\n"));
  EXPECT_THAT(m_->rsa_leaf.key, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));

  RunResult key = RunOpenSSL(
      {"rsa", "-in", dir.WriteFile("key.pem", m_->rsa_leaf.key), "-noout", "-text", "-check"});
  EXPECT_EQ(key.exit_code, 0) << key.output;
  EXPECT_THAT(key.output,
              AllOf(HasSubstr("Private-Key: (2048 bit, 2 primes)"), HasSubstr("RSA key ok")));

  RunResult verify =
      RunOpenSSL({"verify", "-purpose", "sslserver", "-CAfile", dir / "ca.pem", dir / "leaf.pem"});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr("leaf.pem: OK"));
}

// A size asked for wins over the defaults, for an authority and under one.
TEST_F(MTLSTest, RSAKeySizeAsAsked) {
  auto ca = GenerateCA("small", m_->validity, RSAKey, 2048);
  ASSERT_TRUE(ca) << ca.error().Text();
  auto ca_pair = X509KeyPair(ca->cert, ca->key);
  ASSERT_TRUE(ca_pair) << ca_pair.error().Text();
  EXPECT_EQ(EVP_PKEY_get_bits(ca_pair->PrivateKey()), 2048);

  CertRequestConfig req;
  req.CN = "leaf";
  req.Validity = m_->validity;
  req.CA = *ca_pair;
  req.RSABits = 3072;
  auto leaf = GenerateKeyPair(req);
  ASSERT_TRUE(leaf) << leaf.error().Text();
  auto leaf_pair = X509KeyPair(leaf->cert, leaf->key);
  ASSERT_TRUE(leaf_pair) << leaf_pair.error().Text();
  EXPECT_EQ(EVP_PKEY_get_bits(leaf_pair->PrivateKey()), 3072);
  EXPECT_EQ(X509_verify(leaf_pair->Leaf(), ca_pair->PrivateKey()), 1);
}

TEST_F(MTLSTest, SerialValidityAndIssuer) {
  X509Ptr ca = ParseCert(m_->rsa_ca.cert);
  X509Ptr leaf = ParseCert(m_->rsa_leaf.cert);
  X509Ptr leaf2 = ParseCert(m_->rsa_leaf2.cert);
  ASSERT_TRUE(ca && leaf && leaf2);

  for (X509* cert : {ca.get(), leaf.get(), leaf2.get()}) {
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);
    // Not after is exactly the requested instant; not before is now.
    time_t validity = Clock::to_time_t(m_->validity);
    // (X509_cmp_time: -1 when the certificate's time is at or before the given one.)
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &validity), -1);
    time_t before = validity - 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &before), 1);
    time_t now = std::time(nullptr) + 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &now), -1);
    time_t an_hour_ago = now - 3600;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &an_hour_ago), 1);
  }
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf.get()), X509_get0_serialNumber(leaf2.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
  // The authority names its key; the certificate points at it.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca.get());
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(leaf.get());
  ASSERT_NE(skid, nullptr);
  ASSERT_NE(akid, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(skid, akid), 0);
}

TEST_F(MTLSTest, SubjectTextTypes) {
  // A common name outside the PrintableString set is written as UTF8String.
  auto pair = X509KeyPair(m_->ec_ca.cert, m_->ec_ca.key);
  ASSERT_TRUE(pair);
  CertRequestConfig req;
  req.CN = "node_1*é";
  req.Validity = m_->validity;
  req.CA = *pair;
  auto cert = GenerateKeyPair(req);
  ASSERT_TRUE(cert) << cert.error().Text();
  TempDir dir;
  std::string text = X509Text(dir, "c.pem", cert->cert);
  EXPECT_THAT(text, HasSubstr("O = PRINTABLESTRING:Tavrex Inc, CN = UTF8STRING:node_1*"));

  req.CN = "\xff";
  auto bad = GenerateKeyPair(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "asn1: string not valid UTF-8");
}

TEST_F(MTLSTest, RequestRefusals) {
  auto ec_ca = X509KeyPair(m_->ec_ca.cert, m_->ec_ca.key);
  ASSERT_TRUE(ec_ca);
  TempDir dir;
  RunResult made = RunOpenSSL({"req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=ed",
                               "-days", "1", "-keyout", dir / "ed.key", "-out", dir / "ed.pem"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  std::ifstream ed_cert_file(dir / "ed.pem"), ed_key_file(dir / "ed.key");
  auto ed_ca = LoadCACertificate(ed_cert_file, ed_key_file);
  ASSERT_TRUE(ed_ca) << ed_ca.error().Text();

  struct Case {
    const char* name;
    CertRequestConfig req;
    std::string want;
  };
  auto request = [&](std::string cn, Clock::time_point validity, KeyAlg alg,
                     std::optional<KeyPair> ca) {
    CertRequestConfig r;
    r.CN = std::move(cn);
    r.Validity = validity;
    r.KeyAlg = alg;
    r.CA = std::move(ca);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty CN", request("", m_->validity, ECDSAKey, std::nullopt), "a CN must be provided"});
  cases.push_back({"empty CN under authority", request("", m_->validity, RSAKey, *ec_ca),
                   "a CN must be provided"});
  cases.push_back({"zero validity", request("x", Clock::time_point{}, ECDSAKey, std::nullopt),
                   "a validity period must be provided"});
  cases.push_back({"unknown algorithm",
                   request("x", m_->validity, static_cast<KeyAlg>(7), std::nullopt),
                   "unknown key algorithm 7"});
  // The algorithm check comes first: no key is made for an unknown algorithm and empty CN.
  cases.push_back({"unknown algorithm before CN",
                   request("", m_->validity, static_cast<KeyAlg>(2), std::nullopt),
                   "unknown key algorithm 2"});
  cases.push_back({"Ed25519 authority", request("x", m_->validity, static_cast<KeyAlg>(9), *ed_ca),
                   "CA private key is not a RSA or ECDSA key"});
  for (const Case& c : cases) {
    auto got = GenerateKeyPair(c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }

  CertRequestConfig negative_size = request("x", m_->validity, RSAKey, std::nullopt);
  negative_size.RSABits = -1;
  auto refused = GenerateKeyPair(negative_size);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid RSA key size -1");

  CertRequestConfig bad_ip = request("x", m_->validity, ECDSAKey, *ec_ca);
  bad_ip.IP = {"not-an-ip"};
  EXPECT_FALSE(GenerateKeyPair(bad_ip));
}

// ---------------------------------------------------------------------------------------------
// Parsing PEM texts.

TEST_F(MTLSTest, KeyPairParsing) {
  // PKCS #8 form of the EC key and of the RSA key, as other tools write them.
  auto to_pkcs8 = [](const std::string& key_pem) {
    BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
  };
  std::string ec_pkcs8 = to_pkcs8(m_->ec_leaf.key);
  std::string rsa_pkcs8 = to_pkcs8(m_->rsa_leaf.key);
  ASSERT_THAT(ec_pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----"));

  const std::string chain = "junk before\n" + m_->rsa_leaf.cert + m_->rsa_ca.cert + "after\n";
  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {"SEC 1", m_->ec_leaf.cert, m_->ec_leaf.key, ""},
      {"PKCS 8 EC", m_->ec_leaf.cert, ec_pkcs8, ""},
      {"PKCS 8 RSA", m_->rsa_leaf.cert, rsa_pkcs8, ""},
      {"chain with junk", chain, "text\n" + m_->rsa_leaf.key, ""},
      {"empty certificate text", "", m_->rsa_leaf.key,
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", m_->rsa_leaf.key, m_->rsa_leaf.cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"other blocks only", "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + m_->ec_leaf.key,
       m_->ec_leaf.key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO EC PRIVATE KEY]"},
      {"empty key text", m_->rsa_leaf.cert, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", m_->rsa_leaf.cert, m_->rsa_leaf.cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no key block", m_->rsa_leaf.cert, m_->rsa_ca.cert + "-----BEGIN X-----\n-----END X-----\n",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE X]"},
      {"other key", m_->rsa_leaf.cert, m_->rsa_leaf2.key,
       "tls: private key does not match public key"},
      {"other key type", m_->rsa_leaf.cert, m_->ec_leaf.key,
       "tls: private key type does not match public key type"},
      {"garbage key", m_->rsa_leaf.cert,
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       m_->rsa_leaf.key, "x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    auto got = X509KeyPair(c.cert, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }

  auto pair = X509KeyPair(chain, m_->rsa_leaf.key);
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->Chain().size(), 2u);
  EXPECT_EQ(pair->CertificateChainPEM(), m_->rsa_leaf.cert + m_->rsa_ca.cert);
  EXPECT_EQ(pair->PrivateKeyPEM(), m_->rsa_leaf.key);
  KeyPair copy = *pair;
  EXPECT_EQ(copy.Leaf(), pair->Leaf());  // copies share the objects
}

TEST_F(MTLSTest, ConfigurationsHoldWhatWasGiven) {
  const std::string authorities = "notes\n" + m_->rsa_ca.cert +
                                  "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE "
                                  "KEY-----\n" +
                                  m_->ec_ca.cert;
  auto server = Server(authorities, m_->rsa_leaf.cert, m_->rsa_leaf.key);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_EQ(server->Certificates.size(), 1u);
  ASSERT_TRUE(server->ClientCAs);
  EXPECT_FALSE(server->RootCAs);
  EXPECT_EQ(server->ClientCAs->Size(), 2u);
  EXPECT_EQ(server->ClientCAs->PEM(), m_->rsa_ca.cert + m_->ec_ca.cert);
  EXPECT_EQ(server->ClientAuth, ClientAuthType::RequireAndVerifyClientCert);
  EXPECT_EQ(server->MinVersion, TLS1_3_VERSION);

  auto client = Client("", m_->rsa_leaf.cert, m_->rsa_leaf.key);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(client->RootCAs);
  EXPECT_TRUE(client->RootCAs->Empty());
  EXPECT_FALSE(client->ClientCAs);
  EXPECT_EQ(client->ClientAuth, ClientAuthType::NoClientCert);
  EXPECT_EQ(client->MinVersion, TLS1_3_VERSION);

  // The key pair's error comes through unchanged.
  auto bad = Server(m_->rsa_ca.cert, m_->rsa_leaf.cert, m_->ec_leaf.key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tls: private key type does not match public key type");

  // A failing reader ends the load.
  struct FailingBuf : std::streambuf {
    int_type underflow() override { throw std::runtime_error("disk on fire"); }
  } failing;
  std::istream broken(&failing);
  std::istringstream cert(m_->rsa_leaf.cert), key(m_->rsa_leaf.key);
  auto read_failure = ClientConfig(broken, cert, key);
  ASSERT_FALSE(read_failure);
  EXPECT_THAT(read_failure.error().Text(), StartsWith("read"));
}

TEST_F(MTLSTest, LoadCACertificate) {
  std::istringstream cert(m_->ec_ca.cert), key(m_->ec_ca.key);
  auto ca = LoadCACertificate(cert, key);
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(EVP_PKEY_get_base_id(ca->PrivateKey()), EVP_PKEY_EC);
  std::istringstream cert2(m_->ec_ca.cert), key2(m_->rsa_ca.key);
  auto mismatch = LoadCACertificate(cert2, key2);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "tls: private key type does not match public key type");
}

TEST(UnmarshalCAPEM, RoundTripsBytes) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string key = std::string("-----BEGIN EC PRIVATE KEY-----\n\x01\xff\0z\n", 36) +
                          "-----END EC PRIVATE KEY-----\n";
  auto got = UnmarshalCAPEM(R"({"cert":")" + Base64(cert) + R"(","key":")" + Base64(key) +
                            R"(","other":[1,2]})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Cert, cert);
  EXPECT_EQ(got->Key, key);

  // Member names match without regard to case; null leaves the field empty.
  auto folded = UnmarshalCAPEM(R"({"CERT":")" + Base64("abc") + R"(","Key":null})");
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(folded->Cert, "abc");
  EXPECT_EQ(folded->Key, "");

  // Numbers beyond a double's range are numbers still: where they are ignored, so are they.
  auto huge = UnmarshalCAPEM(R"({"other":[1e999,-2E+400,)" + std::string(400, '9') +
                             R"(],"cert":"YWJj","1e999":"\"1e999"})");
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(huge->Cert, "abc");
}

TEST(UnmarshalCAPEM, Errors) {
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {R"({"cert": "YWJj")", "unexpected end of JSON input"},
      {R"({"cert": "@@@@"})", "illegal base64 data at input byte 0"},
      {R"({"cert": "YWJ"})", "illegal base64 data at input byte 0"},
      {R"({"cert": "YW=j"})", "illegal base64 data at input byte 2"},
      {R"({"cert": "YWJj\nYQ="})", "illegal base64 data at input byte 8"},
      {R"({"cert": "YWJjYQ==x"})", "illegal base64 data at input byte 8"},
      {R"({"key": "YWJj", "cert": 5})",
       "json: cannot unmarshal number into Go struct field CAPEM.cert of type []uint8"},
      {R"([1])", "json: cannot unmarshal array into Go value of type mtls.CAPEM"},
      // Numbers beyond a double's range: type errors where they land, as any number.
      {"5E500", "json: cannot unmarshal number into Go value of type mtls.CAPEM"},
      {R"({"cert":1e999})",
       "json: cannot unmarshal number into Go struct field CAPEM.cert of type []uint8"},
      {R"({"key":-1e999,"cert":"YWJj"})",
       "json: cannot unmarshal number into Go struct field CAPEM.key of type []uint8"},
      {R"({"cert":)" + std::string(400, '1') + "}",
       "json: cannot unmarshal number into Go struct field CAPEM.cert of type []uint8"},
      {"{\"cert\":1e999", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalCAPEM(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Text(), c.want) << c.input;
  }
  EXPECT_FALSE(UnmarshalCAPEM("not json"));
  // Syntax errors around numbers beyond range stay syntax errors.
  auto leading_zero = UnmarshalCAPEM("[01e999]");
  ASSERT_FALSE(leading_zero);
  EXPECT_NE(leading_zero.error().Text().find("unexpected number literal"), std::string::npos)
      << leading_zero.error().Text();
  auto literal = UnmarshalCAPEM("[tru1e999]");
  ASSERT_FALSE(literal);
  EXPECT_NE(literal.error().Text().find("'[tru1'"), std::string::npos) << literal.error().Text();
}

// ---------------------------------------------------------------------------------------------
// Handshakes over 127.0.0.1.

class HandshakeTest : public MTLSTest {
 protected:
  void SetUp() override {
    MTLSTest::SetUp();
    auto server = Server(m_->rsa_ca.cert, m_->rsa_leaf.cert, m_->rsa_leaf.key);
    ASSERT_TRUE(server) << server.error().Text();
    auto ctx = server->NewServerContext();
    ASSERT_TRUE(ctx) << ctx.error().Text();
    server_ = std::make_unique<TestServer>(std::move(*ctx));
  }

  std::string Attempt(const TLSConfig& client, std::string* server_result = nullptr,
                      int max_version = 0, const std::string& name = "127.0.0.1") {
    auto ctx = client.NewClientContext();
    EXPECT_TRUE(ctx) << ctx.error().Text();
    if (!ctx) return "no context";
    if (max_version != 0) {
      // A client that offers nothing newer than `max_version`.
      SSL_CTX_set_min_proto_version(ctx->get(), TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx->get(), max_version);
    }
    auto served = server_->Serve();
    std::string got = Dial(ctx->get(), server_->Port(), name);
    std::string result = served.get();
    if (server_result != nullptr) *server_result = result;
    return got;
  }

  TLSConfig GoodClient() {
    auto client = Client(m_->rsa_ca.cert, m_->rsa_leaf2.cert, m_->rsa_leaf2.key);
    EXPECT_TRUE(client) << client.error().Text();
    return *client;
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(HandshakeTest, MutualTLSSucceeds) {
  std::string server_result;
  EXPECT_EQ(Attempt(GoodClient(), &server_result), "hello");
  EXPECT_EQ(server_result, "ok");
  // The server's certificate also names localhost.
  EXPECT_EQ(Attempt(GoodClient(), &server_result, 0, "localhost"), "hello");
}

TEST_F(HandshakeTest, ClientWithoutCertificateIsRefused) {
  TLSConfig client = GoodClient();
  client.Certificates.clear();
  std::string server_result;
  std::string got = Attempt(client, &server_result);
  EXPECT_THAT(got, HasSubstr("certificate required")) << got;
  EXPECT_THAT(server_result, HasSubstr("peer did not return a certificate"));
}

TEST_F(HandshakeTest, ClientFromOtherAuthorityIsRefused) {
  auto client = Client(m_->rsa_ca.cert, m_->ec_leaf.cert, m_->ec_leaf.key);
  ASSERT_TRUE(client);
  std::string server_result;
  std::string got = Attempt(*client, &server_result);
  EXPECT_NE(got, "hello");
  EXPECT_THAT(server_result, HasSubstr("certificate verify failed"));
}

TEST_F(HandshakeTest, TLS12ClientIsRefused) {
  std::string server_result;
  std::string got = Attempt(GoodClient(), &server_result, TLS1_2_VERSION);
  EXPECT_THAT(got, StartsWith("connect:"));
  EXPECT_THAT(server_result, HasSubstr("unsupported protocol"));
}

TEST_F(HandshakeTest, ClientVerifiesServer) {
  // No authority in the client's text: it accepts no server.
  auto trusts_nothing = Client("", m_->rsa_leaf2.cert, m_->rsa_leaf2.key);
  ASSERT_TRUE(trusts_nothing);
  std::string got = Attempt(*trusts_nothing);
  EXPECT_THAT(got, AllOf(StartsWith("connect:"), HasSubstr("certificate verify failed")));
  // An authority that did not sign the server.
  auto other = Client(m_->ec_ca.cert, m_->rsa_leaf2.cert, m_->rsa_leaf2.key);
  ASSERT_TRUE(other);
  EXPECT_THAT(Attempt(*other), HasSubstr("certificate verify failed"));
  // A name the server's certificate does not carry.
  EXPECT_THAT(Attempt(GoodClient(), nullptr, 0, "example.com"),
              HasSubstr("certificate verify failed"));
}

TEST_F(HandshakeTest, ServerWithEmptyTrustSetRefusesEveryClient) {
  auto server = Server("no certificates here\n", m_->rsa_leaf.cert, m_->rsa_leaf.key);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_TRUE(server->ClientCAs && server->ClientCAs->Empty());
  auto ctx = server->NewServerContext();
  ASSERT_TRUE(ctx);
  server_ = std::make_unique<TestServer>(std::move(*ctx));
  std::string server_result;
  EXPECT_NE(Attempt(GoodClient(), &server_result), "hello");
  EXPECT_THAT(server_result, HasSubstr("certificate verify failed"));
}

TEST_F(HandshakeTest, OpenSSLClientProgram) {
  TempDir dir;
  std::string ca = dir.WriteFile("ca.pem", m_->rsa_ca.cert);
  std::string cert = dir.WriteFile("cert.pem", m_->rsa_leaf2.cert);
  std::string key = dir.WriteFile("key.pem", m_->rsa_leaf2.key);
  std::string connect = "127.0.0.1:" + std::to_string(server_->Port());
  std::vector<std::string> base = {
      "s_client",   "-connect",  connect,    "-CAfile", ca, "-verify_return_error",
      "-verify_ip", "127.0.0.1", "-ign_eof", "-quiet"};

  auto with_cert = base;
  with_cert.insert(with_cert.end(), {"-cert", cert, "-key", key});
  auto served = server_->Serve();
  RunResult ok = RunOpenSSL(with_cert);
  EXPECT_EQ(served.get(), "ok");
  EXPECT_THAT(ok.output, HasSubstr("hello")) << ok.output;

  served = server_->Serve();
  RunResult refused = RunOpenSSL(base);
  EXPECT_THAT(served.get(), HasSubstr("peer did not return a certificate"));
  EXPECT_THAT(refused.output, HasSubstr("certificate required")) << refused.output;
  EXPECT_THAT(refused.output, Not(HasSubstr("hello")));
  EXPECT_NE(refused.exit_code, 0);
}

TEST_F(HandshakeTest, GenerateClientConfig) {
  TempDir dir;
  std::string ca_cert = dir.WriteFile("ca-cert.pem", m_->rsa_ca.cert);
  std::string ca_key = dir.WriteFile("ca-key.pem", m_->rsa_ca.key);
  auto config = GenerateClientConfig(ca_cert, ca_key, m_->validity);
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_EQ(config->Certificates.size(), 1u);
  ASSERT_TRUE(config->RootCAs);
  EXPECT_EQ(config->RootCAs->PEM(), m_->rsa_ca.cert);  // the file, read again from its start
  EXPECT_EQ(config->MinVersion, TLS1_3_VERSION);

  X509* leaf = config->Certificates[0].Leaf();
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "foobar");
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf)), 2048);

  std::string server_result;
  EXPECT_EQ(Attempt(*config, &server_result), "hello");
  EXPECT_EQ(server_result, "ok");
}

TEST(GenerateClientConfigErrors, Refusals) {
  TempDir dir;
  const auto validity = Clock::now() + std::chrono::hours(1);
  std::string missing = dir / "missing.pem";
  std::string junk = dir.WriteFile("junk.pem", "junk");

  auto no_cert = GenerateClientConfig(missing, junk, validity);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Text(), "open " + missing + ": no such file or directory");
  auto no_key = GenerateClientConfig(junk, missing, validity);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "open " + missing + ": no such file or directory");

  auto bad = GenerateClientConfig(junk, junk, validity);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "while loading CA certificate and key: tls: failed to find any PEM data in "
            "certificate input");

  RunResult made = RunOpenSSL({"req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=ed",
                               "-days", "1", "-keyout", dir / "ed.key", "-out", dir / "ed.pem"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto ed = GenerateClientConfig(dir / "ed.pem", dir / "ed.key", validity);
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().Text(), "CA key algorithm not supported: must be RSA or ECDSA");

  auto ec_ca = GenerateCA("EC", validity, ECDSAKey);
  ASSERT_TRUE(ec_ca);
  auto zero = GenerateClientConfig(dir.WriteFile("ec.pem", ec_ca->cert),
                                   dir.WriteFile("ec.key", ec_ca->key), Clock::time_point{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(),
            "while generate client certificate/key: a validity period must be provided");
}

// ---------------------------------------------------------------------------------------------
// The PEM reader and an authority handed out by a peer.

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each begin line that starts no block is passed over without a new search of the rest of the
// text: 2 MB of them, of every way to fail, take well under a second, and what follows them is
// read as before.
TEST(DecodePEM, BadBeginLinesCostOnePass) {
  const std::string block = "-----BEGIN A-----\nYWJj\n-----END A-----\n";
  struct Case {
    std::string name, line, tail;
    bool found;  // the block after the bad lines, "abc" of type A
  };
  const std::vector<Case> cases = {
      {"no end line anywhere", "-----BEGIN CERTIFICATE-----\n", "", false},
      {"the end line of another type, far on", "-----BEGIN B-----\n", "-----END C-----\n" + block,
       true},
      {"an end line with more on it", "-----BEGIN A-----\n",
       "-----END A----- " + std::string(1 << 20, 'x') + "\n" + block, true},
      {"a body that is no base64", "-----BEGIN A-----\n", "x\n-----END A-----\n", false},
      // Begin lines with a colon in their type look like headers of the block before them.
      {"a type that is a colon", "-----BEGIN :-----\n", "", false},
      {"a type that holds a colon", "-----BEGIN a:b-----\n", block, true},
      {"a type that is a colon, CRLF", "-----BEGIN :-----\r\n", block, true},
      {"a type that holds a colon, CRLF", "-----BEGIN a:b-----\r\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < (2u << 20)) text += c.line;
    text += c.tail;
    std::string_view rest = text;
    const double start = ThreadCPUSeconds();
    auto got = internal::DecodePEM(rest);
    const double took = ThreadCPUSeconds() - start;
    EXPECT_LT(took, 1.0) << took << " s of CPU";
    ASSERT_EQ(got.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(got->type, "A");
      EXPECT_EQ(got->bytes, "abc");
      EXPECT_TRUE(rest.empty());
    } else {
      EXPECT_EQ(rest.size(), text.size());
    }
  }
}

// A self-signed certificate whose subject name takes `bytes` or more in DER.
std::string CertificateWithNameOf(std::size_t bytes) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i2d_X509_NAME(name, nullptr) < static_cast<int>(bytes); ++i) {
    const std::string unit = fmt::format("{:060d}", i);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(MTLSTest, DistinctAuthoritiesDropCopiesAndKeepWithinTheHandshake) {
  const std::string& rsa = m_->rsa_ca.cert;
  const std::string& ec = m_->ec_ca.cert;
  // As received when each certificate comes once; copies and what is no trusted certificate
  // are left out.
  EXPECT_EQ(DistinctAuthorities(rsa).value(), rsa);
  EXPECT_EQ(DistinctAuthorities("notes\n" + rsa + ec + rsa + m_->rsa_ca.key + ec).value(),
            rsa + ec);
  EXPECT_EQ(DistinctAuthorities("").value(), "");

  std::string copies;
  for (int i = 0; i < 2700; ++i) copies += rsa;
  std::string many;
  for (std::size_t i = 0; i <= kMaxAuthorities; ++i) {
    auto ca = GenerateCA("CA " + std::to_string(i), m_->validity, ECDSAKey);
    ASSERT_TRUE(ca) << ca.error().Text();
    many += ca->cert;
  }
  ASSERT_LT(many.size(), kMaxAuthorityBytes);
  const std::string long_name = CertificateWithNameOf(kMaxAuthorityNameBytes);
  ASSERT_LT(long_name.size(), kMaxAuthorityBytes);
  const std::pair<std::string, std::string> refused[] = {
      {copies, fmt::format("certificate authority of {} bytes is larger than the limit of "
                           "262144 bytes",
                           copies.size())},
      {many, "certificate authority holds more than 100 distinct certificates"},
      {rsa + long_name, "certificate authority names take more than the limit of 32768 bytes"},
  };
  for (const auto& [text, want] : refused) {
    auto got = DistinctAuthorities(text);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
  // Within the bounds the names fit a certificate request: the last distinct one is taken.
  std::string hundred = many.substr(0, many.rfind("-----BEGIN"));
  auto kept = DistinctAuthorities(hundred + hundred);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, hundred);
}

// The key handed out with the authority is bounded before it is read, as its certificates are.
TEST_F(MTLSTest, AuthorityKeyTextIsBounded) {
  EXPECT_TRUE(CheckAuthorityKey(m_->rsa_ca.key));
  EXPECT_TRUE(CheckAuthorityKey(std::string(kMaxAuthorityKeyBytes, 'k')));
  std::string huge;
  while (huge.size() <= kMaxAuthorityKeyBytes) huge += "-----BEGIN :-----\n";
  auto refused = CheckAuthorityKey(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("certificate authority key of {} bytes is larger than the limit of 65536 "
                        "bytes",
                        huge.size()));
}

}  // namespace
}  // namespace ow::mtls
