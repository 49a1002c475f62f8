/*
 * Thin wrappers over the dynamic loader; RTLD_NOW makes unresolved functions fail at opening, not
 * at a later call.
 */
#include "lib/base/shared_library.h"

#include <dlfcn.h>

namespace ow {

Result<void*> OpenSharedLibrary(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(dlerror());
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace ow
