// Certificates and mutual TLS: TLS configurations from PEM texts, certificate authorities and
// certificates with fresh keys, and the certificate-authority bundle a node receives when it joins
// the gossip membership.
//
// All functions keep no state and may run from several threads at once. A TLSConfig is a plain
// value; it is not changed once returned, and the OpenSSL objects it holds are only read.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::mtls {

// ---------------------------------------------------------------------------------------------
// Owning handles for OpenSSL objects.

struct OpenSSLFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLFree>;
using SslPtr = std::unique_ptr<SSL, OpenSSLFree>;

// A new owning reference to an object someone else owns (null stays null).
X509Ptr Ref(X509* x);
PKeyPtr Ref(EVP_PKEY* key);

// ---------------------------------------------------------------------------------------------
// Data model.

// Key algorithm of a new key.
enum KeyAlg : std::uint8_t {
  RSAKey = 0,
  ECDSAKey = 1,
};

// A certificate chain (leaf first) with the leaf's private key. Copies share the OpenSSL objects.
class KeyPair {
 public:
  // `chain` must not be empty and `key` must match the leaf; X509KeyPair checks both.
  KeyPair(std::vector<X509Ptr> chain, PKeyPtr key);
  KeyPair(const KeyPair& other);
  KeyPair& operator=(const KeyPair& other);
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;

  const std::vector<X509Ptr>& Chain() const { return chain_; }
  X509* Leaf() const { return chain_.front().get(); }
  EVP_PKEY* PrivateKey() const { return key_.get(); }

  // The chain as "CERTIFICATE" blocks, leaf first.
  std::string CertificateChainPEM() const;
  // The key as one block: "RSA PRIVATE KEY" (PKCS #1) for RSA, "EC PRIVATE KEY" (SEC 1) for
  // elliptic-curve keys, "PRIVATE KEY" (PKCS #8) for any other type.
  std::string PrivateKeyPEM() const;

 private:
  std::vector<X509Ptr> chain_;
  PKeyPtr key_;
};

// A set of trusted certificates. Empty means "trust nothing".
class CertPool {
 public:
  void Add(X509Ptr cert) { certs_.push_back(std::move(cert)); }
  // Adds every parsable "CERTIFICATE" block (without headers) of `pem`; others are skipped.
  void AppendCertsFromPEM(std::string_view pem);

  std::size_t Size() const { return certs_.size(); }
  bool Empty() const { return certs_.empty(); }
  const std::vector<X509Ptr>& Certificates() const { return certs_; }
  // The set as "CERTIFICATE" blocks (the empty text for an empty set).
  std::string PEM() const;

  CertPool() = default;
  CertPool(const CertPool& other);
  CertPool& operator=(const CertPool& other);
  CertPool(CertPool&&) noexcept = default;
  CertPool& operator=(CertPool&&) noexcept = default;

 private:
  std::vector<X509Ptr> certs_;
};

enum class ClientAuthType {
  NoClientCert,
  RequireAndVerifyClientCert,
};

// A TLS configuration: what the server or client presents and whom it trusts.
//
// For the gRPC layer: certificate and key PEM come from Certificates[i], the trust set's PEM
// from RootCAs / ClientCAs. An empty trust set must trust nothing; gRPC's SSL credentials would
// fall back to the system roots on empty root PEM, so check CertPool::Empty() there.
struct TLSConfig {
  std::vector<KeyPair> Certificates;
  // Authorities a client accepts for servers; none means the system's default roots.
  std::optional<CertPool> RootCAs;
  // Authorities a server accepts for client certificates.
  std::optional<CertPool> ClientCAs;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  // Lowest protocol version, as OpenSSL numbers them (TLS1_3_VERSION); 0 for the library default.
  int MinVersion = 0;

  // An OpenSSL context for accepting connections with this configuration.
  Result<SslCtxPtr> NewServerContext() const;
  // An OpenSSL context for dialling with this configuration. Each connection must then get the
  // name to verify with SetServerName.
  Result<SslCtxPtr> NewClientContext() const;
};

// Sets the name a client connection verifies the server against, taken from the address
// dialled: "host", "host:port" or "[v6]:port". A DNS name is also sent as SNI; an IP address is
// matched against the certificate's IP names.
Result<void> SetServerName(SSL* ssl, std::string_view address);

// A certificate request.
struct CertRequestConfig {
  // Subject common name; required.
  std::string CN;
  // End of validity (not-after); required: the zero time point (the epoch) is refused.
  std::chrono::system_clock::time_point Validity{};
  // IP subject alternative names, as text ("127.0.0.1", "::1").
  std::vector<std::string> IP;
  // DNS subject alternative names.
  std::vector<std::string> DNS;
  // The signing authority; none makes a self-signed authority.
  std::optional<KeyPair> CA;
  // Key algorithm of the new key; under an authority, the authority's key type wins.
  mtls::KeyAlg KeyAlg = RSAKey;
  // Size in bits of a new RSA key; 0 for 4096 (a self-signed authority) or 2048 (under one).
  int RSABits = 0;
};

// The certificate-authority bundle received through gossip. JSON: {"cert": base64, "key": base64}.
struct CAPEM {
  std::string Cert;  // the authority's certificate, PEM
  std::string Key;   // its private key, PEM
};

// Certificate PEM and key PEM of a new certificate.
struct PEMPair {
  std::string cert;
  std::string key;
};

// ---------------------------------------------------------------------------------------------
// Operations.

// Reads the authority, certificate and key texts (in this order) and builds a server
// configuration: the pair as the only certificate, client certificates required and verified
// against the authority text's certificates, TLS 1.3 at least.
Result<TLSConfig> ServerConfig(std::istream& ca, std::istream& cert, std::istream& key);

// The same three texts as a client configuration: the pair as the client certificate, the
// authority text's certificates as roots, TLS 1.3 at least.
Result<TLSConfig> ClientConfig(std::istream& ca, std::istream& cert, std::istream& key);

// A client configuration with a fresh certificate (CN "foobar", 127.0.0.1, "localhost") signed by
// the authority in the two files, trusting that authority.
Result<TLSConfig> GenerateClientConfig(const std::string& ca_cert_path,
                                       const std::string& ca_key_path,
                                       std::chrono::system_clock::time_point validity);

// Reads the authority certificate and key texts and parses them into one pair.
Result<KeyPair> LoadCACertificate(std::istream& cert, std::istream& key);

// Parses a certificate text (one or more "CERTIFICATE" blocks, leaf first) and a key text (one
// private-key block, PKCS #1, PKCS #8 or SEC 1) into a pair whose key matches the leaf.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// Decodes the JSON bundle {"cert": base64, "key": base64}.
Result<CAPEM> UnmarshalCAPEM(std::string_view data);

// Bounds of an authority text that a peer hands out. A server names every trusted authority in
// its certificate request, and that list must fit in one TLS handshake message: TLS allows 64 KiB
// of names, a Go client takes handshake messages of 64 KiB at most. So the subject names take
// 32 KiB at most (with their 2-byte lengths), which leaves room for the rest of the message; 100
// certificates of real names (some 100 bytes each) stay well within it, and 256 KiB of text
// holds them with room for RSA 4096 keys.
inline constexpr std::size_t kMaxAuthorityBytes = 256 << 10;
inline constexpr std::size_t kMaxAuthorities = 100;
inline constexpr std::size_t kMaxAuthorityNameBytes = 32 << 10;
// The authority's key text that a peer hands out with it: one private key, which takes some
// 6.5 KiB in PEM for RSA 8192.
inline constexpr std::size_t kMaxAuthorityKeyBytes = 64 << 10;

// The trusted certificates of an authority text (as CertPool::AppendCertsFromPEM takes them),
// each once, in the order first seen, as "CERTIFICATE" blocks; refused past the bounds above.
Result<std::string> DistinctAuthorities(std::string_view pem);

// Refuses an authority's key text past kMaxAuthorityKeyBytes before it is read.
Result<void> CheckAuthorityKey(std::string_view pem);

// A self-signed authority: GenerateKeyPair with only CN, Validity, KeyAlg and RSABits set.
Result<PEMPair> GenerateCA(std::string_view cn, std::chrono::system_clock::time_point validity,
                           KeyAlg alg, int rsa_bits = 0);

// A new key and a certificate for it, signed by the request's authority or by itself.
Result<PEMPair> GenerateKeyPair(const CertRequestConfig& config);

}  // namespace ow::mtls
