#include "internal/pkg/sshserver/libssh.h"

#include "lib/base/shared_library.h"

#include <string>

namespace ow::sshserver {

const Result<Libssh>& LoadLibssh() {
  static const Result<Libssh> lib = []() -> Result<Libssh> {
    auto handle = OpenSharedLibrary("libssh.so.4");
    if (!handle) return Fail("ssh: unable to load libssh: " + handle.error().Text());
    Libssh l;
    const char* missing = nullptr;
#define OW_LIBSSH_BIND(name) BindFunction(*handle, #name, l.name, missing);
    OW_LIBSSH_FUNCTIONS(OW_LIBSSH_BIND)
#undef OW_LIBSSH_BIND
    if (missing != nullptr) return Fail(std::string("ssh: libssh lacks ") + missing);
    return l;
  }();
  return lib;
}

}  // namespace ow::sshserver
