/*
 * Opens libcurl at run time and fills a table of function pointers, so that callers reach the
 * library through the table instead of linking to it. The outcome is all or nothing: either every
 * function is bound and libcurl is initialised, or the table holds only an error text.
 */
#include "lib/curl/curl.h"

#include "lib/base/shared_library.h"

namespace ow::lib::curl {

const Library& Load() {
  // A function-local static is initialised once even when several threads make the first call
  // together; the others wait. A failed load is kept as well and not tried again.
  static const Library library = [] {
    Library c;
    auto lib = OpenSharedLibrary("libcurl.so.4");
    if (!lib) {
      c.error = "unable to load libcurl: " + lib.error().Text();
      return c;
    }
    // Stays local because it is needed only here. Inside decltype the function is not evaluated,
    // so naming it creates no link dependency on libcurl.
    decltype(&::curl_global_init) global_init = nullptr;
    const char* missing = nullptr;
    BindFunction(*lib, "curl_global_init", global_init, missing);
    BindFunction(*lib, "curl_easy_init", c.easy_init, missing);
    BindFunction(*lib, "curl_easy_cleanup", c.easy_cleanup, missing);
    BindFunction(*lib, "curl_easy_reset", c.easy_reset, missing);
    BindFunction(*lib, "curl_easy_setopt", c.easy_setopt, missing);
    BindFunction(*lib, "curl_easy_perform", c.easy_perform, missing);
    BindFunction(*lib, "curl_easy_getinfo", c.easy_getinfo, missing);
    BindFunction(*lib, "curl_easy_strerror", c.easy_strerror, missing);
    BindFunction(*lib, "curl_easy_escape", c.easy_escape, missing);
    BindFunction(*lib, "curl_free", c.free, missing);
    BindFunction(*lib, "curl_slist_append", c.slist_append, missing);
    BindFunction(*lib, "curl_slist_free_all", c.slist_free_all, missing);
    BindFunction(*lib, "curl_multi_init", c.multi_init, missing);
    BindFunction(*lib, "curl_multi_cleanup", c.multi_cleanup, missing);
    BindFunction(*lib, "curl_multi_add_handle", c.multi_add_handle, missing);
    BindFunction(*lib, "curl_multi_remove_handle", c.multi_remove_handle, missing);
    BindFunction(*lib, "curl_multi_perform", c.multi_perform, missing);
    BindFunction(*lib, "curl_multi_poll", c.multi_poll, missing);
    BindFunction(*lib, "curl_multi_info_read", c.multi_info_read, missing);
    if (missing != nullptr) {
      // Clears the pointers that were found too: if just one function is lacking, none of the
      // others may be left looking usable.
      c = Library{};
      c.error = "unable to load libcurl: libcurl.so.4 lacks a needed function";
      return c;
    }
    // Runs after the check above, since this pointer could itself be the one not found, and before
    // any caller can reach the other functions.
    global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return library;
}

}  // namespace ow::lib::curl
