/*
 * Checks payload encryption and the keyring through their public calls. The parameterised test
 * seals a message and opens it again for both version numbers and all three key sizes, then
 * confirms that another key, other data or a changed byte is refused. Fixed ciphertexts pin the
 * wire format, which a round trip alone could not do. The keyring tests rest on one rule: the
 * primary key is the first element of GetKeys.
 */
#include "lib/memberlist/security.h"

#include <gtest/gtest.h>

#include <string>

namespace ow::lib::memberlist {
namespace {

Bytes FromHex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Counts up from start and wraps at 256, so Seq(1400, 9) holds 0 at index 247. Different starts
// give different keys of the same length.
Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct CryptoCase {
  uint8_t vsn;
  size_t key_size;
  size_t msg_size;
};

class EncryptionRoundTrip : public ::testing::TestWithParam<CryptoCase> {};

TEST_P(EncryptionRoundTrip, OpensWithTheKeyAndDataOnly) {
  const CryptoCase c = GetParam();
  Bytes key = Seq(c.key_size, 1);
  Bytes msg = Seq(c.msg_size, 9);
  Bytes data = Str("label");
  Bytes sealed = {0xaa};  // EncryptPayload appends
  ASSERT_TRUE(EncryptPayload(c.vsn, key, msg, data, sealed));
  ASSERT_EQ(sealed.size(), 1 + EncryptedLength(c.vsn, msg.size()));
  // EncryptOverhead is an upper bound, not the exact growth: 15 bytes in version 0 seal into 45,
  // under 15 + 45 = 60, while 16 bytes reach 61 exactly.
  EXPECT_LE(sealed.size() - 1, msg.size() + EncryptOverhead(c.vsn));
  std::span<const uint8_t> payload = std::span(sealed).subspan(1);
  EXPECT_EQ(payload[0], c.vsn);

  std::vector<Bytes> keys{key};
  auto plain = DecryptPayload(keys, payload, data);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, msg);

  // Another key, other authenticated data, or any flipped bit: refused.
  std::vector<Bytes> wrong{Seq(c.key_size, 2)};
  auto refused = DecryptPayload(wrong, payload, data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "No installed keys could decrypt the message");
  EXPECT_FALSE(DecryptPayload(keys, payload, Str("other")));
  // Index 0 is the version byte, which selects the format, so flipping starts at 1. For an empty
  // version 1 message the payload is 29 bytes, and indexes 1, 8, 15 and 22 hit both the nonce and
  // the tag.
  for (size_t i = 1; i < payload.size(); i += 7) {
    Bytes tampered(payload.begin(), payload.end());
    tampered[i] ^= 0x01;
    EXPECT_FALSE(DecryptPayload(keys, tampered, data)) << i;
  }

  // Any installed key opens it, wherever it is in the ring.
  std::vector<Bytes> ring{Seq(16, 3), Seq(24, 4), key};
  EXPECT_TRUE(DecryptPayload(ring, payload, data));
}

INSTANTIATE_TEST_SUITE_P(Versions, EncryptionRoundTrip,
                         ::testing::Values(CryptoCase{1, 16, 0}, CryptoCase{1, 24, 1},
                                           CryptoCase{1, 32, 1400}, CryptoCase{0, 16, 0},
                                           CryptoCase{0, 24, 15}, CryptoCase{0, 32, 16},
                                           CryptoCase{0, 16, 1401}));

TEST(Encryption, OpensWhatTheGoPeerSealed) {
  // Sealed by the Go peer's code (crypto/aes + cipher.NewGCM) with a fixed nonce.
  std::vector<Bytes> key16{Seq(16)};
  auto v1 =
      DecryptPayload(key16,
                     FromHex("017477656c7665206279746573be83a73a4b02e6e9d6a26ab99577bc9e39d772"
                             "75d4c1109b09ee"),
                     {});
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(*v1, Str("plain text"));

  std::vector<Bytes> key32{Seq(32)};
  // The 32-byte text fills two blocks, so version 0 adds a whole block of padding: 1 + 12 + 48 +
  // 16 = 77 bytes.
  auto v0 = DecryptPayload(
      key32,
      FromHex("007477656c7665206279746573aa84e1fd605fbcac17bd7959dbe2f51ee6cc032bbb98ad987305ab918f"
              "5fcd5790309ba838d24b6756149a13b07b0d574e250e1ac4aa7af649fc22ca0b30653c"),
      Str("label"));
  ASSERT_TRUE(v0) << v0.error().Text();
  EXPECT_EQ(*v0, Seq(32));
}

TEST(Encryption, RejectsMalformedPayloads) {
  std::vector<Bytes> keys{Seq(16)};
  EXPECT_EQ(DecryptPayload(keys, {}, {}).error().Text(), "Cannot decrypt empty payload");
  EXPECT_EQ(DecryptPayload(keys, Bytes{2, 0, 0}, {}).error().Text(),
            "Unsupported encryption version 2");
  // An empty version 1 message already takes 1 + 12 + 16 = 29 bytes, so 28 is one short.
  EXPECT_EQ(DecryptPayload(keys, Bytes(28, 1), {}).error().Text(),
            "Payload is too small to decrypt: 28");
  // Version 0 carries at least one cipher block as well, so its minimum is 45.
  Bytes v0(44, 0);
  EXPECT_EQ(DecryptPayload(keys, v0, {}).error().Text(), "Payload is too small to decrypt: 44");
  Bytes out;
  EXPECT_FALSE(EncryptPayload(1, Seq(20), Str("x"), {}, out));
  EXPECT_FALSE(EncryptPayload(2, Seq(16), Str("x"), {}, out));
}

TEST(Encryption, Lengths) {
  EXPECT_EQ(EncryptOverhead(0), 45u);
  EXPECT_EQ(EncryptOverhead(1), 29u);
  EXPECT_EQ(EncryptedLength(1, 100), 129u);
  // Padding takes 100 up to 112; 96 is already a multiple of 16 and still gains a full block, so
  // both lengths are equal.
  EXPECT_EQ(EncryptedLength(0, 100), 1 + 12 + 112 + 16u);
  EXPECT_EQ(EncryptedLength(0, 96), 1 + 12 + 112 + 16u);
}

TEST(Keyring, FirstKeyIsPrimaryAndDuplicatesChangeNothing) {
  auto ring = Keyring::New({}, {});
  ASSERT_TRUE(ring);
  EXPECT_TRUE((*ring)->Empty());
  EXPECT_TRUE((*ring)->GetPrimaryKey().empty());

  Keyring k;
  ASSERT_TRUE(k.AddKey(Seq(16, 1)));
  ASSERT_TRUE(k.AddKey(Seq(32, 2)));
  // Adding a key again succeeds without moving it or storing it twice.
  ASSERT_TRUE(k.AddKey(Seq(16, 1)));
  EXPECT_EQ(k.GetPrimaryKey(), Seq(16, 1));
  EXPECT_EQ(k.GetKeys(), (std::vector<Bytes>{Seq(16, 1), Seq(32, 2)}));

  ASSERT_TRUE(k.UseKey(Seq(32, 2)));
  EXPECT_EQ(k.GetKeys(), (std::vector<Bytes>{Seq(32, 2), Seq(16, 1)}));
  EXPECT_EQ(k.UseKey(Seq(24, 3)).error().Text(), "Requested key is not in the keyring");
  EXPECT_EQ(k.RemoveKey(Seq(32, 2)).error().Text(), "Removing the primary key is not allowed");
  ASSERT_TRUE(k.RemoveKey(Seq(16, 1)));
  EXPECT_EQ(k.GetKeys(), (std::vector<Bytes>{Seq(32, 2)}));
}

TEST(Keyring, KeySizes) {
  Keyring k;
  for (size_t n : {0, 1, 15, 17, 20, 31, 33, 64}) {
    auto r = k.AddKey(Seq(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), "key size must be 16, 24 or 32 bytes");
  }
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(k.AddKey(Seq(n))) << n;
  // A key list without a primary key is refused, although both being empty is accepted.
  EXPECT_FALSE(Keyring::New(std::vector<Bytes>{Seq(16)}, {}));
  auto ring = Keyring::New(std::vector<Bytes>{Seq(16, 5)}, Seq(32, 6));
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)->GetPrimaryKey(), Seq(32, 6));
  EXPECT_EQ((*ring)->GetKeys().size(), 2u);
}

}  // namespace
}  // namespace ow::lib::memberlist
