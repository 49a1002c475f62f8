// Shared libraries opened on first use, so that a process that never needs one never maps it
// (or what it pulls in).
#pragma once

#include <string>
#include <string_view>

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

// Opens `soname` and fills a table of its functions through `bind(library, functions, missing)`
// (BindFunction for each). Failures read "<context>unable to load <name>: <loader's text>" and
// "<context><name> lacks <function>".
template <class Functions, class Bind>
Result<Functions> LoadSharedLibrary(const char* soname, std::string_view name,
                                    std::string_view context, Bind bind) {
  auto library = OpenSharedLibrary(soname);
  std::string text(context);
  if (!library) {
    text.append("unable to load ").append(name).append(": ").append(library.error().Text());
    return Fail(std::move(text));
  }
  Functions functions;
  const char* missing = nullptr;
  bind(*library, functions, missing);
  if (missing != nullptr) {
    text.append(name).append(" lacks ").append(missing);
    return Fail(std::move(text));
  }
  return functions;
}

}  // namespace ow
