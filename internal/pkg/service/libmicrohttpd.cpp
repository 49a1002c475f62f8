#include "internal/pkg/service/libmicrohttpd.h"

#include "lib/base/shared_library.h"

#include <string>

namespace ow::service {

const Result<Libmicrohttpd>& LoadLibmicrohttpd() {
  static const Result<Libmicrohttpd> lib = []() -> Result<Libmicrohttpd> {
    auto handle = OpenSharedLibrary("libmicrohttpd.so.12");
    if (!handle) return Fail("http: unable to load libmicrohttpd: " + handle.error().Text());
    Libmicrohttpd l;
    const char* missing = nullptr;
#define OW_LIBMICROHTTPD_BIND(name) BindFunction(*handle, #name, l.name, missing);
    OW_LIBMICROHTTPD_FUNCTIONS(OW_LIBMICROHTTPD_BIND)
#undef OW_LIBMICROHTTPD_BIND
    if (missing != nullptr) return Fail(std::string("http: libmicrohttpd lacks ") + missing);
    return l;
  }();
  return lib;
}

}  // namespace ow::service
