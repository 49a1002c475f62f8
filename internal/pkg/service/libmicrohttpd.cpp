#include "internal/pkg/service/libmicrohttpd.h"

#include <dlfcn.h>

#include <string>

namespace ow::service {

const Result<Libmicrohttpd>& LoadLibmicrohttpd() {
  static const Result<Libmicrohttpd> lib = []() -> Result<Libmicrohttpd> {
    // Kept until the process ends.
    void* handle = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return Fail(std::string("http: unable to load libmicrohttpd: ") + dlerror());
    }
    Libmicrohttpd l;
    const char* missing = nullptr;
#define OW_LIBMICROHTTPD_BIND(name)                                  \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(handle, #name)); \
  if (l.name == nullptr && missing == nullptr) missing = #name;
    OW_LIBMICROHTTPD_FUNCTIONS(OW_LIBMICROHTTPD_BIND)
#undef OW_LIBMICROHTTPD_BIND
    if (missing != nullptr) return Fail(std::string("http: libmicrohttpd lacks ") + missing);
    return l;
  }();
  return lib;
}

}  // namespace ow::service
