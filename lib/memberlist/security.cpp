/*
 * Seals and opens message payloads with AES-GCM through OpenSSL and manages the ring of keys used
 * for it. EncryptPayload draws a nonce, pads for version 0, calls Seal and appends version, nonce
 * and sealed bytes to the output. DecryptPayload checks version and size, then runs Open with one
 * key after another until one authenticates. Keyring keeps its primary key at the front of keys_,
 * and its methods change or copy that list under a mutex.
 */
#include "lib/memberlist/security.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

namespace ow::lib::memberlist {

namespace {

// Owns one OpenSSL context, so that each early return frees it. Copying is deleted because two
// owners would free the same context. The allocation can fail, so users check ctx for null first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// Returns null for any other key length; Seal and Open turn that into KeySizeError before touching
// OpenSSL.
const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// "crypto/aes: invalid key size N", as the Go peers put it.
Error KeySizeError(size_t n) { return Error("crypto/aes: invalid key size " + std::to_string(n)); }

// Returns [ciphertext][tag]. GCM keeps the length of the plaintext, so 5 bytes of input give 5 +
// 16 = 21 bytes.
Result<Bytes> Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> plain, std::span<const uint8_t> data) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(KeySizeError(key.size()));
  CipherCtx c;
  if (c.ctx == nullptr) return Fail("aes-gcm: out of memory");
  int len = 0;
  Bytes out(plain.size() + kTagSize);
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the nonce is read at the length set before.
  if (EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return Fail("aes-gcm: setup failed");
  }
  // A null output buffer marks the input as authenticated data only. It has to be fed before any
  // plaintext.
  if (!data.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, data.data(), static_cast<int>(data.size())) != 1) {
    return Fail("aes-gcm: authenticated data failed");
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(c.ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) !=
        1) {
      return Fail("aes-gcm: encryption failed");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len) != 1) {
    return Fail("aes-gcm: encryption failed");
  }
  written += len;
  // The tag exists only after the Final call, so it is fetched last and written right behind the
  // ciphertext.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + written) != 1) {
    return Fail("aes-gcm: tag failed");
  }
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

// Opens [ciphertext][tag]; fails when the tag does not authenticate.
Result<Bytes> Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> sealed, std::span<const uint8_t> data) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(KeySizeError(key.size()));
  // Also keeps the subtraction below from wrapping around on input shorter than a tag.
  if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
  CipherCtx c;
  if (c.ctx == nullptr) return Fail("aes-gcm: out of memory");
  auto body = sealed.first(sealed.size() - kTagSize);
  auto tag = sealed.last(kTagSize);
  int len = 0;
  Bytes out(body.size() + kAesBlockSize);
  if (EVP_DecryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return Fail("aes-gcm: setup failed");
  }
  if (!data.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, data.data(), static_cast<int>(data.size())) != 1) {
    return Fail("cipher: message authentication failed");
  }
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(c.ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) !=
        1) {
      return Fail("cipher: message authentication failed");
    }
    written = len;
  }
  // The control call takes a non-const pointer, hence the copy. The tag must be set before the
  // Final call, which does the comparison; until that succeeds the bytes in `out` are unverified
  // and must not be returned.
  Bytes tag_copy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1) {
    return Fail("cipher: message authentication failed");
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

size_t EncryptOverhead(uint8_t vsn) {
  return vsn == 0 ? 45 : 29;  // version 1 + nonce 12 + tag 16, plus up to 16 of padding in 0
}

size_t EncryptedLength(uint8_t vsn, size_t inp) {
  if (vsn >= 1) return 1 + kNonceSize + inp + kTagSize;
  // Ranges from 1 to 16, never 0: 5 bytes get 11 of padding (45 in all), while 16 bytes get a
  // whole extra block (61 in all).
  size_t padding = kAesBlockSize - (inp % kAesBlockSize);
  return 1 + kNonceSize + inp + padding + kTagSize;
}

Result<void> EncryptPayload(uint8_t vsn, std::span<const uint8_t> key, std::span<const uint8_t> msg,
                            std::span<const uint8_t> data, Bytes& dst) {
  if (vsn > kMaxEncryptionVersion) return Fail("unsupported version");
  uint8_t nonce[kNonceSize];
  // Drawn anew for each message, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return Fail("failed to read random nonce");
  Bytes padded;
  std::span<const uint8_t> src = msg;
  if (vsn == 0) {
    padded.assign(msg.begin(), msg.end());
    size_t more = kAesBlockSize - (msg.size() % kAesBlockSize);
    // Each padding byte holds the padding length, which lets DecryptPayload read the count from
    // the last byte.
    padded.insert(padded.end(), more, static_cast<uint8_t>(more));
    src = padded;
  }
  auto sealed = Seal(key, nonce, src, data);
  if (!sealed) return std::unexpected(sealed.error());
  // dst is first touched here, after sealing succeeded, so the error returns above leave it
  // unchanged.
  dst.reserve(dst.size() + 1 + kNonceSize + sealed->size());
  dst.push_back(vsn);
  dst.insert(dst.end(), nonce, nonce + kNonceSize);
  dst.insert(dst.end(), sealed->begin(), sealed->end());
  return {};
}

Result<Bytes> DecryptPayload(std::span<const Bytes> keys, std::span<const uint8_t> msg,
                             std::span<const uint8_t> data) {
  if (msg.empty()) return Fail("Cannot decrypt empty payload");
  uint8_t vsn = msg[0];
  if (vsn > kMaxEncryptionVersion) {
    return Fail("Unsupported encryption version " + std::to_string(vsn));
  }
  // The minimum is 45 bytes for version 0, whose empty message still carries a padding block, and
  // 29 for version 1. It also keeps both subspan calls in range.
  if (msg.size() < EncryptedLength(vsn, 0)) {
    return Fail("Payload is too small to decrypt: " + std::to_string(msg.size()));
  }
  auto nonce = msg.subspan(1, kNonceSize);
  auto sealed = msg.subspan(1 + kNonceSize);
  for (const Bytes& key : keys) {
    auto plain = Open(key, nonce, sealed, data);
    // A failure with one key is not reported; only when the keys run out does the caller get an
    // error.
    if (!plain) continue;
    if (vsn == 0) {
      // PKCS #7: the last byte tells how many padding bytes to drop.
      if (plain->empty()) continue;
      size_t pad = plain->back();
      // EncryptPayload cannot produce such a count, and one above the plaintext size would make
      // the subtraction wrap around.
      if (pad == 0 || pad > plain->size()) continue;
      plain->resize(plain->size() - pad);
    }
    return plain;
  }
  return Fail("No installed keys could decrypt the message");
}

Result<void> ValidateKey(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail("key size must be 16, 24 or 32 bytes");
  }
  return {};
}

Result<std::shared_ptr<Keyring>> Keyring::New(std::span<const Bytes> keys,
                                              std::span<const uint8_t> primary) {
  auto ring = std::make_shared<Keyring>();
  if (!keys.empty() || !primary.empty()) {
    if (primary.empty()) return Fail("Empty primary key not allowed");
    // Added before the others because the first key in an empty ring becomes primary. If `keys`
    // repeats it, AddKey ignores the repeat.
    if (auto ok = ring->AddKey(primary); !ok) return std::unexpected(ok.error());
    for (const Bytes& k : keys) {
      if (auto ok = ring->AddKey(k); !ok) return std::unexpected(ok.error());
    }
  }
  return ring;
}

// Rebuilds keys_ with the primary in front and the rest in their given order, leaving out further
// copies of the primary. With [a, b, c] and primary c the result is [c, a, b]. The caller must
// hold mu_.
void Keyring::InstallKeys(std::vector<Bytes> keys, const Bytes& primary) {
  std::vector<Bytes> installed{primary};
  for (Bytes& k : keys) {
    if (k != primary) installed.push_back(std::move(k));
  }
  keys_ = std::move(installed);
}

Result<void> Keyring::AddKey(std::span<const uint8_t> key) {
  if (auto ok = ValidateKey(key); !ok) return ok;
  Bytes k(key.begin(), key.end());
  std::lock_guard lock(mu_);
  if (std::find(keys_.begin(), keys_.end(), k) != keys_.end()) return {};
  // Copied before k is moved from below; in an empty ring the new key is its own primary.
  Bytes primary = keys_.empty() ? k : keys_.front();
  std::vector<Bytes> keys = keys_;
  keys.push_back(std::move(k));
  InstallKeys(std::move(keys), primary);
  return {};
}

Result<void> Keyring::UseKey(std::span<const uint8_t> key) {
  Bytes k(key.begin(), key.end());
  std::lock_guard lock(mu_);
  // Only promotes keys already in the ring, so no length check is needed: AddKey made it on entry.
  if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) {
    return Fail("Requested key is not in the keyring");
  }
  InstallKeys(keys_, k);
  return {};
}

Result<void> Keyring::RemoveKey(std::span<const uint8_t> key) {
  Bytes k(key.begin(), key.end());
  std::lock_guard lock(mu_);
  if (!keys_.empty() && keys_.front() == k) return Fail("Removing the primary key is not allowed");
  // Removing a key that is not in the ring succeeds and changes nothing.
  std::erase(keys_, k);
  return {};
}

// Returns a copy, so the caller can go on decrypting with it while other threads change the ring.
std::vector<Bytes> Keyring::GetKeys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

Bytes Keyring::GetPrimaryKey() const {
  std::lock_guard lock(mu_);
  // An empty ring gives an empty key, which EncryptPayload rejects with the key size error.
  return keys_.empty() ? Bytes() : keys_.front();
}

bool Keyring::Empty() const {
  std::lock_guard lock(mu_);
  return keys_.empty();
}

}  // namespace ow::lib::memberlist
