// libcurl, loaded on first use. It and what it pulls in (ssh2, ldap, sasl, krb5, gnutls, rtmp,
// nghttp2, psl, brotli, ...) are a quarter of the shared objects a process would otherwise map
// at start, and most processes never make an HTTP request: an idle agent pulls no image.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ow::lib::curl {

// The functions we call, bound from libcurl.so.4; all null when it could not be loaded.
struct Library {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  std::string error;  // why it could not be loaded: "unable to load libcurl: ..."

  bool Loaded() const { return error.empty(); }
};

// Loads the library and runs its global initialisation once, on the first call; the same
// value (loaded or not) for every later call.
const Library& Load();

}  // namespace ow::lib::curl
