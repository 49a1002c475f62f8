/*
 * Makes a random key: 32 bytes from the kernel's random source go through MD5, and the 16 digest
 * bytes come back as 32 hex characters.
 */
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "cmd/rankrelay/relay.h"
#include "lib/base/hex.h"
#include "lib/gocompat/gocompat.h"

namespace ow::rankrelay {

Result<std::string> GetRandomKey() {
  std::uint8_t random[32];
  // A call may be interrupted or return fewer bytes than asked, so got counts what has arrived.
  for (std::size_t got = 0; got < sizeof(random);) {
    ssize_t n = ::getrandom(random + got, sizeof(random) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("while getting random key bytes: " + lib::gocompat::ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(random, sizeof(random), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    return Fail("while writing md5 hash: the digest failed");
  }
  return HexEncode(std::span<const unsigned char>(digest, len));
}

}  // namespace ow::rankrelay
