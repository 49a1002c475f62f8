/*
 * Turns PEM texts, read from streams or files, into key pairs and TLS configurations, and those
 * into OpenSSL contexts. Both roles share one path: LoadConfig parses the pair and fills the trust
 * set, and the server role then moves that set from RootCAs to ClientCAs. The two context builders
 * go through NewContext and then add their own verification mode. OpenSSL objects are
 * reference-counted, so copies of a pair or a pool share them. Failures travel as Result values,
 * and OpenSSL's per-thread error queue is cleared after handled failures so that stale entries do
 * not surface in a later message.
 */
#include "pkg/mtls/mtls.h"

#include "lib/gocompat/gocompat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/mtls/pem.h"

namespace ow::mtls {

using internal::DecodePEM;
using internal::EncodePEM;
using internal::OpenSSLError;
using internal::PEMBlock;

X509Ptr Ref(X509* x) {
  // The count goes up before the handle exists, because the handle's deleter drops one reference;
  // without this the other owner would be left with a freed object.
  if (x != nullptr) X509_up_ref(x);
  return X509Ptr(x);
}

PKeyPtr Ref(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return PKeyPtr(key);
}

namespace {

// Order is kept, which matters for a chain, where index 0 is the leaf.
std::vector<X509Ptr> RefAll(const std::vector<X509Ptr>& certs) {
  std::vector<X509Ptr> out;
  out.reserve(certs.size());
  for (const auto& c : certs) out.push_back(Ref(c.get()));
  return out;
}

std::string CertificatePEM(X509* cert) {
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int len = i2d_X509(cert, &der);
  // A certificate that cannot be encoded gives the empty text, so callers that concatenate the
  // results add nothing for it.
  if (len <= 0) return {};
  std::string pem =
      EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), std::size_t(len)));
  OPENSSL_free(der);
  return pem;
}

using lib::gocompat::ErrnoText;

Result<std::string> ReadAll(std::istream& in) {
  std::string data;
  char buf[16384];
  // Cleared first so that a nonzero value after a failure is not left over from earlier work; if
  // it is still 0, the generic message is used.
  errno = 0;
  // The last, short chunk sets the fail state but still has a positive gcount, so both conditions
  // are needed. For 20000 bytes the rounds take 16384, then 3616, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    int err = errno;
    return Fail(err != 0 ? fmt::format("read: {}", ErrnoText(err)) : std::string("read error"));
  }
  return data;
}

// Returns null for anything but exactly one well-formed certificate; callers decide whether that
// is an error.
X509Ptr ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it consumed, so a `p` short of the end means extra bytes follow
  // the certificate.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    cert.reset();  // trailing data
  }
  ERR_clear_error();
  return cert;
}

// False also for a key without a group name. Both spellings of a curve are listed, since the same
// group goes by several names: P-256 is also prime256v1.
bool SupportedCurve(EVP_PKEY* key) {
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  std::string_view curve(name, len);
  return curve == "P-224" || curve == "P-256" || curve == "P-384" || curve == "P-521" ||
         curve == "secp224r1" || curve == "prime256v1" || curve == "secp384r1" ||
         curve == "secp521r1";
}

// A DER private key in PKCS #1, PKCS #8 or SEC 1 form, tried in that order.
Result<PKeyPtr> ParsePrivateKeyDER(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = begin + der.size();
  long len = static_cast<long>(der.size());

  {
    // Every attempt starts with its own cursor, because the d2i functions move the pointer they
    // are given.
    const unsigned char* p = begin;
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    // d2i_PrivateKey can take PKCS #8 input as well as the type's own form, so the resulting type
    // is checked along with full consumption of the input.
    if (key && p == end && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
      ERR_clear_error();
      return key;
    }
  }
  {
    const unsigned char* p = begin;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr && p == end) {
      PKeyPtr key(EVP_PKCS82PKEY(info));
      // The key does not depend on `info`, which is released here whether or not the conversion
      // worked.
      PKCS8_PRIV_KEY_INFO_free(info);
      if (key) {
        ERR_clear_error();
        int id = EVP_PKEY_get_base_id(key.get());
        if (id == EVP_PKEY_RSA || id == EVP_PKEY_ED25519 ||
            (id == EVP_PKEY_EC && SupportedCurve(key.get()))) {
          return key;
        }
        // An elliptic-curve key on another curve falls through and ends in the general parse
        // error; a different key type is reported at once by this more specific message.
        if (id != EVP_PKEY_EC) {
          return Fail("tls: found unknown private key type in PKCS#8 wrapping");
        }
      }
    } else if (info != nullptr) {
      // Parsed, but with bytes left over: the structure is released and the SEC 1 form still gets
      // its turn.
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  {
    const unsigned char* p = begin;
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (key && p == end && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC &&
        SupportedCurve(key.get())) {
      ERR_clear_error();
      return key;
    }
  }
  // Drops what the failed attempts left in the queue; the caller gets one fixed message instead.
  ERR_clear_error();
  return Fail("tls: failed to parse private key");
}

// Types "A" and "B" come out as "[A B]".
std::string TypeList(const std::vector<std::string>& types) {
  return fmt::format("[{}]", fmt::join(types, " "));
}

Result<TLSConfig> LoadConfig(std::string_view ca, std::string_view cert, std::string_view key) {
  auto pair = X509KeyPair(cert, key);
  if (!pair) return Fail(std::move(pair.error()));
  CertPool pool;
  // Unusable blocks are not reported, so an authority text without any certificate gives an empty
  // pool rather than an error.
  pool.AppendCertsFromPEM(ca);
  TLSConfig config;
  config.Certificates.push_back(std::move(*pair));
  config.MinVersion = TLS1_3_VERSION;
  // Set even when the pool is empty. NewContext tells "no set" from "empty set": the first loads
  // the system roots, the second trusts nothing.
  config.RootCAs = std::move(pool);
  return config;
}

Result<TLSConfig> ServerConfigFromTexts(std::string_view ca, std::string_view cert,
                                        std::string_view key) {
  auto config = LoadConfig(ca, cert, key);
  if (!config) return config;
  config->ClientCAs = std::move(config->RootCAs);
  // Moving out of an optional leaves it engaged with a moved-from pool, so it must be reset to
  // mean "no set".
  config->RootCAs.reset();
  config->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  return config;
}

struct ReadTexts {
  std::string ca, cert, key;
};

// Reads strictly in the order ca, cert, key and stops at the first failure, leaving later streams
// untouched.
Result<ReadTexts> ReadThree(std::istream& ca, std::istream& cert, std::istream& key) {
  ReadTexts texts;
  auto ca_text = ReadAll(ca);
  if (!ca_text) return Fail(std::move(ca_text.error()));
  auto cert_text = ReadAll(cert);
  if (!cert_text) return Fail(std::move(cert_text.error()));
  auto key_text = ReadAll(key);
  if (!key_text) return Fail(std::move(key_text.error()));
  texts.ca = std::move(*ca_text);
  texts.cert = std::move(*cert_text);
  texts.key = std::move(*key_text);
  return texts;
}

// Installs the certificates, the trust set and the version floor shared by both roles.
Result<SslCtxPtr> NewContext(const SSL_METHOD* method, const TLSConfig& config,
                             const std::optional<CertPool>& trust) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return Fail(OpenSSLError("tls: creating context"));
  if (config.MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx.get(), config.MinVersion) != 1) {
    return Fail(OpenSSLError("tls: setting minimum version"));
  }
  for (const KeyPair& pair : config.Certificates) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (chain == nullptr) return Fail(OpenSSLError("tls: allocating chain"));
    // Index 0 is the leaf, which is passed separately below, so a chain of three pushes entries 1
    // and 2. The stack only borrows the pointers.
    for (std::size_t i = 1; i < pair.Chain().size(); ++i) {
      sk_X509_push(chain, pair.Chain()[i].get());
    }
    // The final 1 allows replacement: if two pairs have the same key type, the later one takes the
    // slot.
    int ok = SSL_CTX_use_cert_and_key(ctx.get(), pair.Leaf(), pair.PrivateKey(), chain, 1);
    sk_X509_free(chain);  // the context took references of its own
    if (ok != 1) return Fail(OpenSSLError("tls: installing certificate"));
  }
  // Tests whether a set was given, not whether it has entries; an empty one still installs an
  // empty store.
  if (trust) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return Fail(OpenSSLError("tls: allocating trust store"));
    // Handed over before it is filled, so that an early return below frees the store together with
    // the context.
    SSL_CTX_set_cert_store(ctx.get(), store);  // owned by the context from here
    for (const auto& cert : trust->Certificates()) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        // The same certificate twice is harmless; anything else is not.
        unsigned long err = ERR_peek_last_error();
        if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          return Fail(OpenSSLError("tls: adding trusted certificate"));
        }
        ERR_clear_error();
      }
    }
    // Every certificate of the set is an anchor of its own, intermediate or not.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    // Without a trust set, the default verify paths of the OpenSSL library are used, for either
    // role.
    return Fail(OpenSSLError("tls: loading system roots"));
  }
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

KeyPair::KeyPair(std::vector<X509Ptr> chain, PKeyPtr key)
    : chain_(std::move(chain)), key_(std::move(key)) {}

// Written by hand because the owning handles cannot be copied; the copy takes one more reference
// to each object and duplicates no key material.
KeyPair::KeyPair(const KeyPair& other)
    : chain_(RefAll(other.chain_)), key_(Ref(other.key_.get())) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
  if (this != &other) {
    chain_ = RefAll(other.chain_);
    key_ = Ref(other.key_.get());
  }
  return *this;
}

std::string KeyPair::CertificateChainPEM() const {
  std::string out;
  for (const auto& c : chain_) out += CertificatePEM(c.get());
  return out;
}

std::string KeyPair::PrivateKeyPEM() const {
  // type-specific: PKCS #1 for RSA, SEC 1 for EC; PKCS #8 for the rest.
  int id = EVP_PKEY_get_base_id(key_.get());
  unsigned char* der = nullptr;
  // Stays 0 if the PKCS #8 conversion fails, so the check further down covers that case too.
  int len = 0;
  std::string_view type;
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) {
    len = i2d_PrivateKey(key_.get(), &der);
    type = id == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
  } else {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
    if (info != nullptr) {
      len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    type = "PRIVATE KEY";
  }
  // Failure is signalled by an empty text, not by an error, so a caller has to test for it.
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string pem =
      EncodePEM(type, std::string_view(reinterpret_cast<char*>(der), std::size_t(len)));
  // Wipes the raw key bytes before freeing them; CertificatePEM, whose bytes are public, uses the
  // plain free.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return pem;
}

CertPool::CertPool(const CertPool& other) : certs_(RefAll(other.certs_)) {}

CertPool& CertPool::operator=(const CertPool& other) {
  if (this != &other) certs_ = RefAll(other.certs_);
  return *this;
}

void CertPool::AppendCertsFromPEM(std::string_view pem) {
  while (!pem.empty()) {
    // The loop relies on DecodePEM moving `pem` past the block it returns, so `continue` below
    // goes on with the next one.
    auto block = DecodePEM(pem);
    if (!block) break;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    // An unparsable certificate is dropped silently, unlike in X509KeyPair, where it fails the
    // whole call. Duplicates are kept; NewContext tolerates them.
    if (X509Ptr cert = ParseCertificateDER(block->bytes)) certs_.push_back(std::move(cert));
  }
}

std::string CertPool::PEM() const {
  std::string out;
  for (const auto& c : certs_) out += CertificatePEM(c.get());
  return out;
}

Result<SslCtxPtr> TLSConfig::NewServerContext() const {
  auto ctx = NewContext(TLS_server_method(), *this, ClientCAs);
  if (!ctx) return ctx;
  if (ClientCAs) {
    // Tell clients which authorities are accepted.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (names == nullptr) return Fail(OpenSSLError("tls: allocating authority names"));
    for (const auto& cert : ClientCAs->Certificates()) {
      // The list must own its names, while the subject belongs to the certificate, hence the copy.
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()));
      if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
        // A name that could not be pushed is not yet part of the list and is freed on its own;
        // X509_NAME_free accepts null.
        X509_NAME_free(name);
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return Fail(OpenSSLError("tls: allocating authority names"));
      }
    }
    // The context owns the list from here on, so it is not freed in this function.
    SSL_CTX_set_client_CA_list(ctx->get(), names);
  }
  if (ClientAuth == ClientAuthType::RequireAndVerifyClientCert) {
    // On a server, SSL_VERIFY_PEER alone would let a client through that sends no certificate; the
    // second flag ends such a handshake.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions keep the verified client identity; OpenSSL refuses to resume without a
    // session id context once peers are verified.
    static constexpr unsigned char kSessionContext[] = "ow-mtls";
    // The size less 1 leaves out the terminating NUL: 7 bytes for "ow-mtls".
    SSL_CTX_set_session_id_context(ctx->get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

Result<SslCtxPtr> TLSConfig::NewClientContext() const {
  auto ctx = NewContext(TLS_client_method(), *this, RootCAs);
  if (!ctx) return ctx;
  // On a client this flag is enough to abort the handshake when the chain does not verify. The
  // name check is set per connection, by SetServerName.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<void> SetServerName(SSL* ssl, std::string_view address) {
  std::string host(address);
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // "[::1]:443" has its closing bracket at index 4, so three characters from index 1 are taken:
    // "::1". Without a closing bracket the text stays whole.
    if (close != std::string_view::npos) host = std::string(address.substr(1, close - 1));
  } else if (auto colon = address.find(':');
             colon != std::string_view::npos && address.find(':', colon + 1) == address.npos) {
    // Exactly one colon means a host and a port: "localhost:443" gives "localhost". A text with
    // more colons, such as "::1", is kept whole as an IPv6 address.
    host = std::string(address.substr(0, colon));
  }
  // Reached by an empty address, and also by ":443" or "[]:443".
  if (host.empty()) return Fail("tls: no server name to verify");

  // Large enough for either family. The parsed bytes are not used; only whether parsing succeeds
  // matters.
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    // No SNI is sent on this path, since that extension carries DNS names, not address literals.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Fail(OpenSSLError("tls: setting server address"));
    }
    return {};
  }
  // Wildcards must fill a whole label, so "w*.example.com" matches nothing, and the subject's
  // common name is not consulted: the name has to be among the alternative names.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The first call sets the name sent to the server, the second the name its certificate is
  // checked against; both are needed.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Fail(OpenSSLError("tls: setting server name"));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> chain_der;
  std::vector<std::string> skipped;
  while (auto block = DecodePEM(cert_pem)) {
    if (block->type == "CERTIFICATE") {
      // Kept as raw DER and parsed only after a key block is found, so a missing key is reported
      // ahead of a malformed certificate.
      chain_der.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (chain_der.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    // A lone private-key block suggests that the two arguments were swapped, which deserves a
    // clearer message than a list of types.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Fail(fmt::format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        TypeList(skipped)));
  }

  // Reused for the key text, so the certificate text's types must not leak into its messages.
  skipped.clear();
  std::optional<PEMBlock> key_block;
  for (;;) {
    key_block = DecodePEM(key_pem);
    if (!key_block) {
      if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Fail("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Fail(fmt::format(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
          "skipping PEM blocks of the following types: {}",
          TypeList(skipped)));
    }
    // The first matching block wins and later ones are not looked at. The leading space demands a
    // separate word: "RSA PRIVATE KEY" matches, "XPRIVATE KEY" does not.
    if (key_block->type == "PRIVATE KEY" || key_block->type.ends_with(" PRIVATE KEY")) break;
    skipped.push_back(std::move(key_block->type));
  }

  std::vector<X509Ptr> chain;
  for (const std::string& der : chain_der) {
    X509Ptr cert = ParseCertificateDER(der);
    if (!cert) return Fail("x509: malformed certificate");
    chain.push_back(std::move(cert));
  }
  auto key = ParsePrivateKeyDER(key_block->bytes);
  // Wiped before the result is examined, so the raw key is cleared on success and on failure
  // alike.
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  if (!key) return Fail(std::move(key.error()));

  // Borrowed from the leaf, so it is valid only while `chain` holds it. Null, for a key OpenSSL
  // cannot decode, becomes EVP_PKEY_NONE and is refused below.
  EVP_PKEY* pub = X509_get0_pubkey(chain.front().get());
  ERR_clear_error();
  int pub_id = pub != nullptr ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (pub_id != EVP_PKEY_RSA && pub_id != EVP_PKEY_EC && pub_id != EVP_PKEY_ED25519) {
    return Fail("tls: unknown public key algorithm");
  }
  // Compared before the keys themselves, so that an RSA key beside an EC certificate gets its own
  // message.
  if (EVP_PKEY_get_base_id(key->get()) != pub_id) {
    return Fail("tls: private key type does not match public key type");
  }
  // EVP_PKEY_eq returns 0 for different keys and negative values when it cannot compare, so only 1
  // counts as a match.
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  // Both constructor preconditions hold here: the chain has at least one entry, and the key
  // matches its leaf.
  return KeyPair(std::move(chain), std::move(*key));
}

Result<TLSConfig> ServerConfig(std::istream& ca, std::istream& cert, std::istream& key) {
  auto texts = ReadThree(ca, cert, key);
  if (!texts) return Fail(std::move(texts.error()));
  return ServerConfigFromTexts(texts->ca, texts->cert, texts->key);
}

Result<TLSConfig> ClientConfig(std::istream& ca, std::istream& cert, std::istream& key) {
  auto texts = ReadThree(ca, cert, key);
  if (!texts) return Fail(std::move(texts.error()));
  return LoadConfig(texts->ca, texts->cert, texts->key);
}

Result<KeyPair> LoadCACertificate(std::istream& cert, std::istream& key) {
  auto cert_text = ReadAll(cert);
  if (!cert_text) return Fail(std::move(cert_text.error()));
  auto key_text = ReadAll(key);
  if (!key_text) return Fail(std::move(key_text.error()));
  auto pair = X509KeyPair(*cert_text, *key_text);
  // The pair holds the parsed key, so the text can be wiped before returning, whether parsing
  // worked or not.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  return pair;
}

namespace {

// A read-only file descriptor, closed on every way out.
class File {
 public:
  static Result<File> Open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    return File(fd, path);
  }
  // The source is left with -1, which its destructor skips; otherwise moving the object into a
  // Result would close the descriptor twice.
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  File& operator=(File&&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads from the current offset and leaves it at the end, so a second call gives an empty text
  // unless Rewind comes between.
  Result<std::string> ReadAll() const {
    std::string data;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        // A signal arrived before any data did; nothing was consumed, so the read is simply
        // repeated.
        if (errno == EINTR) continue;
        return Fail(fmt::format("read {}: {}", path_, ErrnoText(errno)));
      }
      if (n == 0) return data;
      // A read may return less than the buffer holds; only 0 means the end of the file.
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  Result<void> Rewind() const {
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
      return Fail(fmt::format("seek {}: {}", path_, ErrnoText(errno)));
    }
    return {};
  }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace

Result<TLSConfig> GenerateClientConfig(const std::string& ca_cert_path,
                                       const std::string& ca_key_path,
                                       std::chrono::system_clock::time_point validity) {
  auto cert_file = File::Open(ca_cert_path);
  if (!cert_file) return Fail(std::move(cert_file.error()));
  auto key_file = File::Open(ca_key_path);
  if (!key_file) return Fail(std::move(key_file.error()));

  // Grouped in a lambda so that all its failures get the same context from the single Wrap below.
  auto load = [&]() -> Result<KeyPair> {
    auto cert_text = cert_file->ReadAll();
    if (!cert_text) return Fail(std::move(cert_text.error()));
    auto key_text = key_file->ReadAll();
    if (!key_text) return Fail(std::move(key_text.error()));
    auto pair = X509KeyPair(*cert_text, *key_text);
    OPENSSL_cleanse(key_text->data(), key_text->size());
    return pair;
  };
  auto ca = load();
  if (!ca) return Fail(Wrap("while loading CA certificate and key", std::move(ca.error())));
  int id = EVP_PKEY_get_base_id(ca->PrivateKey());
  // Narrower than X509KeyPair, which also accepts Ed25519 pairs.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    return Fail("CA key algorithm not supported: must be RSA or ECDSA");
  }

  CertRequestConfig request;
  request.CN = "foobar";
  request.Validity = validity;
  request.IP = {"127.0.0.1"};
  request.DNS = {"localhost"};
  // `ca` is moved from and must not be used afterwards; the trust set is built from the file text
  // instead.
  request.CA = std::move(*ca);
  auto generated = GenerateKeyPair(request);
  if (!generated) {
    return Fail(Wrap("while generate client certificate/key", std::move(generated.error())));
  }

  // The first load left the offset at the end. Without rewinding, the text would be empty and the
  // configuration would trust no server. Using the open descriptor also keeps to the same file if
  // the path is replaced meanwhile.
  if (auto rewound = cert_file->Rewind(); !rewound) return Fail(std::move(rewound.error()));
  auto ca_text = cert_file->ReadAll();
  if (!ca_text) return Fail(std::move(ca_text.error()));
  auto config = LoadConfig(*ca_text, generated->cert, generated->key);
  // The configuration holds the parsed key by now, so the PEM text is wiped even if LoadConfig
  // failed.
  OPENSSL_cleanse(generated->key.data(), generated->key.size());
  return config;
}

}  // namespace ow::mtls
