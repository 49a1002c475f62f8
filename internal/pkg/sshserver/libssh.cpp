#include "internal/pkg/sshserver/libssh.h"

#include "lib/base/shared_library.h"

#include <string>

namespace ow::sshserver {

const Result<Libssh>& LoadLibssh() {
  static const Result<Libssh> lib = LoadSharedLibrary<Libssh>(
      "libssh.so.4", "libssh", "ssh: ", [](void* library, Libssh& l, const char*& missing) {
#define OW_LIBSSH_BIND(name) BindFunction(library, #name, l.name, missing);
        OW_LIBSSH_FUNCTIONS(OW_LIBSSH_BIND)
#undef OW_LIBSSH_BIND
      });
  return lib;
}

}  // namespace ow::sshserver
