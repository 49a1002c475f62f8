// Shared libraries opened on first use, so that a process that never needs one never maps it
// (or what it pulls in).
#pragma once

#include "lib/base/error.h"

namespace ow {

// Opens `soname` for good: it stays until the process ends, since its functions may be called
// until then. The dynamic loader's own text when it cannot.
Result<void*> OpenSharedLibrary(const char* soname);

// The address of `name` in `library`; null when it has none.
void* FindSymbol(void* library, const char* name);

// Binds `function` to `name` in `library`; the first name not found is kept in `missing`.
template <class F>
void BindFunction(void* library, const char* name, F& function, const char*& missing) {
  function = reinterpret_cast<F>(FindSymbol(library, name));
  if (function == nullptr && missing == nullptr) missing = name;
}

}  // namespace ow
