// AES-GCM encryption of packets and streams and the key ring.
//
// An encrypted payload is [version][12-byte nonce][ciphertext][16-byte tag]. Version 0 pads the
// plaintext to the AES block size (PKCS #7) before sealing, version 1 does not. The key length
// (16, 24 or 32 bytes) selects AES-128, AES-192 or AES-256.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace ow::lib::memberlist {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMaxEncryptionVersion = 1;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kAesBlockSize = 16;

// Largest growth of a message by encryption in this version.
size_t EncryptOverhead(uint8_t vsn);
// Size of the encrypted form of `inp` bytes.
size_t EncryptedLength(uint8_t vsn, size_t inp);

// Appends the encrypted form of `msg` to `dst`; `data` is authenticated but not encrypted.
Result<void> EncryptPayload(uint8_t vsn, std::span<const uint8_t> key, std::span<const uint8_t> msg,
                            std::span<const uint8_t> data, Bytes& dst);
// Tries each key in turn; fails when none opens the message.
Result<Bytes> DecryptPayload(std::span<const Bytes> keys, std::span<const uint8_t> msg,
                             std::span<const uint8_t> data);

// "key size must be 16, 24 or 32 bytes" for any other length.
Result<void> ValidateKey(std::span<const uint8_t> key);

// The keys a member decrypts with; the first (primary) key is the one it encrypts with.
// Safe for concurrent use.
class Keyring {
 public:
  // With neither keys nor a primary key the ring is empty (no encryption). Otherwise the primary
  // key is required and comes first.
  static Result<std::shared_ptr<Keyring>> New(std::span<const Bytes> keys,
                                              std::span<const uint8_t> primary);

  // Adds a key for decryption; the first key ever added becomes primary. A key already present
  // changes nothing.
  Result<void> AddKey(std::span<const uint8_t> key);
  // Makes an installed key the primary one.
  Result<void> UseKey(std::span<const uint8_t> key);
  // Drops a key that is not the primary one.
  Result<void> RemoveKey(std::span<const uint8_t> key);
  std::vector<Bytes> GetKeys() const;
  Bytes GetPrimaryKey() const;
  bool Empty() const;

 private:
  void InstallKeys(std::vector<Bytes> keys, const Bytes& primary);

  mutable std::mutex mu_;
  std::vector<Bytes> keys_;
};

}  // namespace ow::lib::memberlist
