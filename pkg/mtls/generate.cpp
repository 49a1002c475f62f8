// Certificate authorities and certificates with fresh keys.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "lib/gocompat/gocompat.h"
#include "pkg/mtls/mtls.h"
#include "pkg/mtls/pem.h"

namespace ow::mtls {

using internal::EncodePEM;
using internal::OpenSSLError;

namespace {

// These three values go into every subject built here, for authorities and for the certificates
// they sign; only the common name differs.
constexpr std::string_view kOrganization = "Tavrex Inc";
constexpr std::string_view kCountry = "United States";
constexpr std::string_view kProvince = "CA";

// The two deleters let unique_ptr release OpenSSL objects on every return path.
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ASN1IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};

// PrintableString when every character allows it, else UTF8String (as Go's ASN.1 encoder
// chooses for text without an explicit string type).
int StringType(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Characters outside this set, such as the underscore or the asterisk, switch the whole
    // string: "localhost" stays a PrintableString, "node_1" becomes a UTF8String. An empty string
    // counts as printable.
    bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' ||
                     c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?';
    if (!printable) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

// One attribute in a relative name of its own. The value's string type is given explicitly, so
// OpenSSL stores it as is and does not apply its size table (countryName "United States" is
// longer than the two letters that table allows).
Result<void> AddAttribute(X509_NAME* name, int nid, std::string_view value) {
  // With an explicit string type OpenSSL stores the bytes unchecked, so malformed text has to be
  // refused here.
  if (!lib::gocompat::ValidUTF8(value)) return Fail("asn1: string not valid UTF-8");
  static const unsigned char kEmpty[] = "";
  // An empty view may carry a null pointer; kEmpty supplies a real address to go with the length
  // of zero.
  const auto* bytes = value.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(value.data());
  // Position -1 appends, so the order of calls is the order in the encoded name, and the final 0
  // starts a new relative name instead of joining the previous one.
  if (X509_NAME_add_entry_by_NID(name, nid, StringType(value), bytes,
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("x509: encoding subject"));
  }
  return {};
}

// Locality, street and postal code are written even though they are empty, so a finished name has
// seven attributes. An error can leave the name partly filled; GenerateKeyPair then drops the
// whole certificate.
Result<void> BuildSubject(X509_NAME* name, std::string_view cn) {
  struct Attribute {
    int nid;
    std::string_view value;
  };
  // The order of the encoded name: country, province, locality, street, postal code,
  // organisation, common name.
  const std::array<Attribute, 7> attributes = {{
      {NID_countryName, kCountry},
      {NID_stateOrProvinceName, kProvince},
      {NID_localityName, ""},
      {NID_streetAddress, ""},
      {NID_postalCode, ""},
      {NID_organizationName, kOrganization},
      {NID_commonName, cn},
  }};
  for (const Attribute& a : attributes) {
    if (auto added = AddAttribute(name, a.nid, a.value); !added) return added;
  }
  return {};
}

// A size of 0 selects the default, 4096 bits for a self-signed key and 2048 otherwise. The size
// applies to RSA only; for elliptic curves self_signed alone picks the curve.
Result<PKeyPtr> NewKey(KeyAlg alg, bool self_signed, int rsa_bits) {
  PKeyPtr key;
  if (alg == RSAKey) {
    // Must come before the cast below, which would turn -1 into 4294967295.
    if (rsa_bits < 0) return Fail(fmt::format("invalid RSA key size {}", rsa_bits));
    const unsigned defaults = self_signed ? 4096u : 2048u;
    key.reset(EVP_RSA_gen(rsa_bits > 0 ? static_cast<unsigned>(rsa_bits) : defaults));
  } else {
    key.reset(EVP_EC_gen(self_signed ? "P-384" : "P-256"));
  }
  if (!key) return Fail(OpenSSLError("generating key"));
  return key;
}

// Uniform in [0, 2^128).
Result<void> SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(OpenSSLError("generating serial number"));
  // The bytes are read as an unsigned big-endian number, so the serial is never negative. When the
  // top bit is set, DER puts a zero byte in front and the encoded value takes 17 bytes.
  std::unique_ptr<BIGNUM, BNFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  std::unique_ptr<ASN1_INTEGER, ASN1IntegerFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr)
                                                           : nullptr);
  // A failed BIGNUM leaves serial null as well, so one test covers both allocations. The
  // certificate takes its own copy, and the local one is freed on return.
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) {
    return Fail(OpenSSLError("x509: encoding serial number"));
  }
  return {};
}

Result<void> SetValidity(X509* cert, std::chrono::system_clock::time_point not_after) {
  // Certificate times hold whole seconds. Rounding down means the certificate never outlives the
  // requested moment, and floor does so before 1970 too: -0.5 s becomes -1, not 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(not_after.time_since_epoch()).count();
  if (ASN1_TIME_set(X509_getm_notBefore(cert), std::time(nullptr)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(seconds)) == nullptr) {
    return Fail(OpenSSLError("x509: encoding validity"));
  }
  return {};
}

// Takes over value and frees it whether or not adding it succeeds, so callers must not touch it
// afterwards. A null value is reported as an error, which lets the builders below pass on a failed
// allocation without a check of their own. X509V3_ADD_APPEND does not look for an existing
// extension of the same kind, so each kind must be added once.
template <class T>
Result<void> AddExtension(X509* cert, int nid, T* value, bool critical, void (*free)(T*)) {
  if (value == nullptr) return Fail(OpenSSLError("x509: building extension"));
  int ok = X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND);
  free(value);
  if (ok != 1) return Fail(OpenSSLError("x509: adding extension"));
  return {};
}

Result<void> AddKeyUsage(X509* cert, bool ca) {
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  if (usage != nullptr) {
    // Bits count from the most significant end: bit 0 is 0x80 and bit 5 is 0x04, so an authority
    // carries 0x84 and other certificates 0x80.
    ASN1_BIT_STRING_set_bit(usage, 0, 1);          // digitalSignature
    if (ca) ASN1_BIT_STRING_set_bit(usage, 5, 1);  // keyCertSign
  }
  return AddExtension(cert, NID_key_usage, usage, true, ASN1_BIT_STRING_free);
}

Result<void> AddExtKeyUsage(X509* cert) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku != nullptr) {
    // Both purposes are listed, so one certificate can serve on either side of a mutual TLS
    // connection. OBJ_nid2obj returns built-in objects, which freeing the list leaves intact.
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_client_auth));
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  }
  return AddExtension(cert, NID_ext_key_usage, eku, false, EXTENDED_KEY_USAGE_free);
}

Result<void> AddBasicConstraints(X509* cert) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // Any non-zero value means true here, and 0xff is how DER writes it. The path length stays
  // unset, so the extension puts no limit on the depth of the chain below.
  if (bc != nullptr) bc->ca = 0xff;
  return AddExtension(cert, NID_basic_constraints, bc, true, BASIC_CONSTRAINTS_free);
}

Result<void> AddSubjectKeyID(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The identifier is the 20-byte SHA-1 of the public key, so the key must already be set on the
  // certificate. It serves to match certificates to issuers and is no signature.
  if (X509_pubkey_digest(cert, EVP_sha1(), md, &len) != 1) {
    return Fail(OpenSSLError("x509: hashing public key"));
  }
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (id != nullptr && ASN1_OCTET_STRING_set(id, md, static_cast<int>(len)) != 1) {
    ASN1_OCTET_STRING_free(id);
    // Null makes AddExtension report the failure instead of adding an empty identifier.
    id = nullptr;
  }
  return AddExtension(cert, NID_subject_key_identifier, id, false, ASN1_OCTET_STRING_free);
}

Result<void> AddAuthorityKeyID(X509* cert, X509* issuer) {
  const ASN1_OCTET_STRING* issuer_id = X509_get0_subject_key_id(issuer);
  // An issuer without a subject key identifier leaves nothing to refer to; the extension is then
  // left out and that is no error.
  if (issuer_id == nullptr) return {};
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (akid != nullptr) {
    // The structure frees its keyid, while issuer_id still belongs to the issuer's certificate, so
    // a copy is needed.
    akid->keyid = ASN1_OCTET_STRING_dup(issuer_id);
    if (akid->keyid == nullptr) {
      AUTHORITY_KEYID_free(akid);
      akid = nullptr;
    }
  }
  return AddExtension(cert, NID_authority_key_identifier, akid, false, AUTHORITY_KEYID_free);
}

Result<void> AddAltNames(X509* cert, const CertRequestConfig& config) {
  // With nothing to list the extension is omitted, because the standard does not allow an empty
  // list of names.
  if (config.IP.empty() && config.DNS.empty()) return {};
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  if (names == nullptr) return Fail(OpenSSLError("x509: building alternative names"));
  // Takes over value in every case. Until it is attached, a failure frees name and value
  // separately; the free functions accept null, so it does not matter which of them is missing.
  // Once attached, freeing name frees value with it, and after the push the list owns both. The
  // list itself stays with the caller, who frees it when this returns false.
  auto add = [&](int type, ASN1_STRING* value) -> bool {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr || value == nullptr) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names, name) == 0) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  };
  for (const std::string& dns : config.DNS) {
    for (char c : dns) {
      // An IA5String holds 7-bit characters only, so an internationalised host name has to arrive
      // in its ASCII form.
      if (static_cast<unsigned char>(c) > 0x7f) {
        GENERAL_NAMES_free(names);
        return Fail(fmt::format("x509: \"{}\" cannot be encoded as an IA5String", dns));
      }
    }
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    if (value != nullptr && ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(value);
      value = nullptr;
    }
    if (!add(GEN_DNS, value)) {
      GENERAL_NAMES_free(names);
      return Fail(OpenSSLError("x509: building alternative names"));
    }
  }
  for (const std::string& ip : config.IP) {
    unsigned char bytes[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), bytes) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), bytes) == 1) {
      len = 16;
      // An IPv4 address in IPv6 form is written in its four-byte form.
      static constexpr unsigned char kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(bytes, kV4InV6, sizeof kV4InV6) == 0) {
        std::memmove(bytes, bytes + 12, 4);
        len = 4;
      }
    } else {
      GENERAL_NAMES_free(names);
      return Fail(fmt::format("x509: invalid IP address \"{}\"", ip));
    }
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (value != nullptr && ASN1_OCTET_STRING_set(value, bytes, len) != 1) {
      ASN1_OCTET_STRING_free(value);
      value = nullptr;
    }
    if (!add(GEN_IPADD, value)) {
      GENERAL_NAMES_free(names);
      return Fail(OpenSSLError("x509: building alternative names"));
    }
  }
  // AddExtension frees the list from here on, so there is no release on this path.
  return AddExtension(cert, NID_subject_alt_name, names, false, GENERAL_NAMES_free);
}

// SHA-256 with RSA; ECDSA with the hash that matches the curve size.
const EVP_MD* SignatureDigest(EVP_PKEY* key) {
  // The key passed in is the signer's, not the new certificate's. P-256 gets SHA-256, P-384 gets
  // SHA-384 and P-521 gets SHA-512.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);  // type-specific: PKCS #1 for RSA, SEC 1 for EC
  if (len <= 0) return Fail(OpenSSLError("encoding private key"));
  // The label has to name the encoding chosen above, because readers pick their parser by it.
  std::string pem =
      EncodePEM(EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY",
                std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  // The buffer holds the private key, so it is wiped before it is released.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return pem;
}

}  // namespace

// Makes a fresh key and a certificate for it, both returned as PEM. Without config.CA the
// certificate signs itself and becomes an authority; with it, the authority's key signs and the
// result is no authority. The first failing step ends the call, and no partial pair is returned.
Result<PEMPair> GenerateKeyPair(const CertRequestConfig& config) {
  mtls::KeyAlg alg = config.KeyAlg;
  if (config.CA) {
    // The authority's key type replaces config.KeyAlg, so an ECDSA authority gives an ECDSA key
    // even when RSA was requested.
    switch (EVP_PKEY_get_base_id(config.CA->PrivateKey())) {
      case EVP_PKEY_RSA:
        alg = RSAKey;
        break;
      case EVP_PKEY_EC:
        alg = ECDSAKey;
        break;
      default:
        return Fail("CA private key is not a RSA or ECDSA key");
    }
  }
  // Matters only without an authority, since the switch above leaves one of the two known values.
  if (alg != RSAKey && alg != ECDSAKey) {
    return Fail(fmt::format("unknown key algorithm {}", static_cast<unsigned>(alg)));
  }
  const bool self_signed = !config.CA;
  auto key = NewKey(alg, self_signed, config.RSABits);
  if (!key) return Fail(std::move(key.error()));

  X509Ptr cert(X509_new());
  if (!cert) return Fail(OpenSSLError("x509: allocating certificate"));
  if (auto serial = SetRandomSerial(cert.get()); !serial) return Fail(std::move(serial.error()));

  if (config.CN.empty()) return Fail("a CN must be provided");
  // A default time point, the start of 1970, stands for "not set", so that exact moment cannot be
  // used as an expiry.
  if (config.Validity == std::chrono::system_clock::time_point{}) {
    return Fail("a validity period must be provided");
  }

  // A self-signed certificate is its own issuer and signs with its new key, so the steps below
  // need no separate path for it.
  X509* issuer = self_signed ? cert.get() : config.CA->Leaf();
  EVP_PKEY* signer = self_signed ? key->get() : config.CA->PrivateKey();
  // Extensions exist only from version 3 on.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return Fail(OpenSSLError("x509: building certificate"));
  }
  if (auto subject = BuildSubject(X509_get_subject_name(cert.get()), config.CN); !subject) {
    return Fail(std::move(subject.error()));
  }
  // For a self-signed certificate the issuer is cert itself, so its subject must be filled in by
  // now; earlier this would copy an empty name.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1) {
    return Fail(OpenSSLError("x509: setting issuer"));
  }
  if (auto validity = SetValidity(cert.get(), config.Validity); !validity) {
    return Fail(std::move(validity.error()));
  }

  // Extensions in the order the earlier certificates of the platform carry them.
  for (auto step : {+[](X509*c, bool ca) { return AddKeyUsage(c, ca); },
                    +[](X509*c, bool) { return AddExtKeyUsage(c); },
                    +[](X509*c, bool ca) { return ca ? AddBasicConstraints(c) : Result<void>{}; },
                    +[](X509*c, bool ca) { return ca ? AddSubjectKeyID(c) : Result<void>{}; }}) {
    // The steps share one function type and take self_signed as their ca argument, so the last two
    // add nothing to a certificate signed by an authority.
    if (auto added = step(cert.get(), self_signed); !added) return Fail(std::move(added.error()));
  }
  if (!self_signed) {
    if (auto added = AddAuthorityKeyID(cert.get(), issuer); !added) {
      return Fail(std::move(added.error()));
    }
  }
  if (auto added = AddAltNames(cert.get(), config); !added) return Fail(std::move(added.error()));

  // The signature covers the subject, dates and extensions, so it must come after every change to
  // them. X509_sign returns the signature's length, hence the test for a value above zero.
  if (X509_sign(cert.get(), signer, SignatureDigest(signer)) <= 0) {
    return Fail(OpenSSLError("x509: signing certificate"));
  }

  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free once the PEM text is built.
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail(OpenSSLError("x509: encoding certificate"));
  PEMPair out;
  out.cert = EncodePEM(
      "CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  auto key_pem = KeyPEM(key->get());
  if (!key_pem) return Fail(std::move(key_pem.error()));
  out.key = std::move(*key_pem);
  return out;
}

// Leaves config.CA unset, which makes GenerateKeyPair produce a self-signed authority. An rsa_bits
// of 0 therefore means 4096 bits, and with ECDSA a P-384 key is made whatever the size says.
Result<PEMPair> GenerateCA(std::string_view cn, std::chrono::system_clock::time_point validity,
                           KeyAlg alg, int rsa_bits) {
  CertRequestConfig config;
  config.CN = std::string(cn);
  config.Validity = validity;
  config.KeyAlg = alg;
  config.RSABits = rsa_bits;
  return GenerateKeyPair(config);
}

}  // namespace ow::mtls
