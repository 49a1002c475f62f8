#include "internal/pkg/sshserver/libssh.h"

#include <dlfcn.h>

#include <string>

namespace ow::sshserver {

const Result<Libssh>& LoadLibssh() {
  static const Result<Libssh> lib = []() -> Result<Libssh> {
    void* handle = dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);  // kept until the process ends
    if (handle == nullptr) return Fail(std::string("ssh: unable to load libssh: ") + dlerror());
    Libssh l;
    const char* missing = nullptr;
#define OW_LIBSSH_BIND(name)                                         \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(handle, #name)); \
  if (l.name == nullptr && missing == nullptr) missing = #name;
    OW_LIBSSH_FUNCTIONS(OW_LIBSSH_BIND)
#undef OW_LIBSSH_BIND
    if (missing != nullptr) return Fail(std::string("ssh: libssh lacks ") + missing);
    return l;
  }();
  return lib;
}

}  // namespace ow::sshserver
