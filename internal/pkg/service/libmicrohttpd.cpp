/*
 * Loads libmicrohttpd once and binds each function in the header's list to the pointer of the same
 * name. A failed load is kept as well, not tried again.
 */
#include "internal/pkg/service/libmicrohttpd.h"

#include "lib/base/shared_library.h"

#include <string>

namespace ow::service {

const Result<Libmicrohttpd>& LoadLibmicrohttpd() {
  static const Result<Libmicrohttpd> lib = LoadSharedLibrary<Libmicrohttpd>(
      "libmicrohttpd.so.12", "libmicrohttpd",
      "http: ", [](void* library, Libmicrohttpd& l, const char*& missing) {
#define OW_LIBMICROHTTPD_BIND(name) BindFunction(library, #name, l.name, missing);
        OW_LIBMICROHTTPD_FUNCTIONS(OW_LIBMICROHTTPD_BIND)
#undef OW_LIBMICROHTTPD_BIND
      });
  return lib;
}

}  // namespace ow::service
