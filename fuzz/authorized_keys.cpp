// authorized_keys files searched for the key a client offers, and single lines parsed.
#include <libssh/libssh.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/sshserver/authorized_keys.h"

namespace {

// The key of the seed files' first line.
constexpr char kOffered[] = "AAAAC3NzaC1lZDI1NTE5AAAAID90UwpXwtMrmgwHsF86Kb9BQbmCeuM7tpJ16qNr6xSE";

ssh_key Offered() {
  ssh_key key = nullptr;
  // Without a usable key every search would be pointless, so a failed import stops the run.
  if (ssh_pki_import_pubkey_base64(kOffered, SSH_KEYTYPE_ED25519, &key) != SSH_OK) std::abort();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ssh_key key = Offered();
  static const int fd = ::memfd_create("authorized_keys", MFD_CLOEXEC);
  // One memory file serves every input. It is emptied first, or a 10-byte input after a 100-byte
  // one would keep 90 old bytes; pwrite leaves the file offset alone, so lseek rewinds what the
  // previous search may have moved.
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  (void)ow::sshserver::hasAuthorizedKey(fd, key);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // At most 32 lines are parsed per input, which bounds its cost. "a\n\nb" gives "a", an empty
  // line and "b".
  for (int lines = 0; !rest.empty() && lines < 32; ++lines) {
    const size_t end = rest.find('\n');
    (void)ow::sshserver::ParseAuthorizedKey(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
