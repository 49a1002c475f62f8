#include "lib/curl/curl.h"

#include <dlfcn.h>

namespace ow::lib::curl {
namespace {

template <class F>
bool Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

}  // namespace

const Library& Load() {
  static const Library library = [] {
    Library c;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // kept until the process ends
    if (lib == nullptr) {
      c.error = std::string("unable to load libcurl: ") + dlerror();
      return c;
    }
    decltype(&::curl_global_init) global_init = nullptr;
    const bool all =
        Bind(lib, "curl_global_init", global_init) && Bind(lib, "curl_easy_init", c.easy_init) &&
        Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
        Bind(lib, "curl_easy_reset", c.easy_reset) &&
        Bind(lib, "curl_easy_setopt", c.easy_setopt) &&
        Bind(lib, "curl_easy_perform", c.easy_perform) &&
        Bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
        Bind(lib, "curl_easy_strerror", c.easy_strerror) &&
        Bind(lib, "curl_easy_escape", c.easy_escape) && Bind(lib, "curl_free", c.free) &&
        Bind(lib, "curl_slist_append", c.slist_append) &&
        Bind(lib, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
      c = Library{};
      c.error = "unable to load libcurl: libcurl.so.4 lacks a needed function";
      return c;
    }
    global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return library;
}

}  // namespace ow::lib::curl
