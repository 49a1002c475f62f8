/*
 * Checks the authorized_keys search against files built from freshly generated keys. Line turns a
 * key into an entry, Search writes the content to a temporary file and runs hasAuthorizedKey on
 * it, and the tests compare the result or the exact error text. The three keys are made once for
 * the suite and shared by its tests, which only read them.
 */
#include "internal/pkg/sshserver/authorized_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace ow::sshserver {
namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Ed25519 keys have a fixed size, so callers pass 0 bits for them; RSA needs a real length.
Key Generate(ssh_keytypes_e type, int bits) {
  ssh_key k = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &k), SSH_OK);
  return Key(k);
}

std::string Base64(ssh_key k) {
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(k, &b64), SSH_OK);
  std::string s = b64;
  // The text was allocated by libssh and goes back through its own free function, after the copy.
  ssh_string_free_char(b64);
  return s;
}

std::string Line(ssh_key k, const std::string& comment = "user@host") {
  return std::string(ssh_key_type_to_char(ssh_key_type(k))) + " " + Base64(k) + " " + comment;
}

class AuthorizedKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static members are raw pointers, so ownership is released here and the keys are freed in
    // TearDownTestSuite.
    key_ = Generate(SSH_KEYTYPE_ED25519, 0).release();
    other_ = Generate(SSH_KEYTYPE_ED25519, 0).release();
    rsa_ = Generate(SSH_KEYTYPE_RSA, 2048).release();
  }
  static void TearDownTestSuite() {
    for (ssh_key k : {key_, other_, rsa_}) ssh_key_free(k);
  }

  // hasAuthorizedKey over a file holding `content`.
  static Result<bool> Search(const std::string& content, ssh_key key) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/ow-authkeys-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Writing left the offset at the end of the file; without the rewind the search would read
    // nothing and miss every key.
    lseek(fd, 0, SEEK_SET);
    auto r = hasAuthorizedKey(fd, key);
    close(fd);
    unlink(path);
    return r;
  }

  static inline ssh_key key_, other_, rsa_;
};

TEST_F(AuthorizedKeysTest, FindsTheKeyPastCommentsBlanksAndOtherKeys) {
  const std::string want = Line(key_);
  const std::string files[] = {
      want + "\n",
      want,  // no final newline
      "# comment\n\n" + want + "\n",
      "   # indented comment\n \t \n" + Line(other_) + "\n" + Line(rsa_) + "\n" + want + "\n",
      "  " + want + "  \r\n",
      // Options before the key, with blanks inside quotes.
      "command=\"echo \\\"hi there\\\"\",no-pty,from=\"10.0.0.0/8\" " + want + "\n",
      // The type word is not checked: the key data names its type.
      "ssh-rsa " + Base64(key_) + "\n",
      // The search ends at the first match: a bad line after it does not matter.
      want + "\nnot a key line\n",
  };
  for (const auto& f : files) {
    auto r = Search(f, key_);
    ASSERT_TRUE(r) << f << ": " << r.error().Text();
    EXPECT_TRUE(*r);
  }
  // The wanted key is of another type than the entry before it, so the comparison has to pass over
  // a mismatch.
  auto rsa = Search(Line(other_) + "\n" + Line(rsa_) + "\n", rsa_);
  ASSERT_TRUE(rsa) << rsa.error().Text();
}

TEST_F(AuthorizedKeysTest, RefusalTexts) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string not_found = "public key not found in authorized_keys";
  const std::string no_key = "while parsing authorized_keys: ssh: no key found";
  // A line without a key fails the search even when the right key follows. The truncated entry
  // keeps 20 base64 characters, which are 15 bytes: the 4-byte length and the 11 letters of the
  // type name, with no key data behind them. The line of x is exactly 65536 bytes, which already
  // reaches the limit.
  const Case cases[] = {
      {"", not_found},
      {"# only a comment\n\n", not_found},
      {Line(other_) + "\n" + Line(rsa_) + "\n", not_found},
      {"garbage\n" + Line(key_) + "\n", no_key},
      {"ssh-ed25519 !!!notbase64!!!\n" + Line(key_) + "\n", no_key},
      {"ssh-ed25519 " + Base64(key_).substr(0, 20) + "\n", no_key},  // truncated key data
      {"command=\"unterminated " + Line(key_) + "\n", no_key},
      // Reading stops at a line longer than 64 KiB; the key after it is never seen.
      {std::string(64 * 1024, 'x') + "\n" + Line(key_) + "\n", not_found},
  };
  for (const auto& c : cases) {
    auto r = Search(c.content, key_);
    ASSERT_FALSE(r) << c.content.substr(0, 80);
    EXPECT_EQ(r.error().Text(), c.error) << c.content.substr(0, 80);
  }
  // A comment just under the limit is read past.
  auto r = Search("#" + std::string(64 * 1024 - 2, 'x') + "\n" + Line(key_) + "\n", key_);
  // The comment line is 1 + 65534 = 65535 bytes, one below the limit.
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_F(AuthorizedKeysTest, ParseAuthorizedKeyGivesTheBlob) {
  auto blob = ParseAuthorizedKey(Line(key_));
  ASSERT_TRUE(blob);
  // The blob starts with a 4-byte length, here 11, followed by the type name.
  EXPECT_EQ(blob->substr(4, 11), "ssh-ed25519");
  EXPECT_FALSE(ParseAuthorizedKey("ssh-ed25519"));
  EXPECT_FALSE(ParseAuthorizedKey("# " + Line(key_)));
}

}  // namespace
}  // namespace ow::sshserver
