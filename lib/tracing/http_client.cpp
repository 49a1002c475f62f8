#include "lib/tracing/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace ow::lib::tracing {
namespace {

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Loopback is never sent through a proxy, whatever the proxy variables say.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// libcurl and what it pulls in (ssh2, ldap, sasl, rtmp, nghttp2, ...) is loaded only once an
// HTTP client is made: most processes never report over HTTP and need not map it.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it could not be loaded
};

template <class F>
bool Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

const Curl& LoadCurl() {
  static const Curl curl = [] {
    Curl c;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // kept until the process ends
    if (lib == nullptr) {
      c.error = dlerror();
      return c;
    }
    const bool all = Bind(lib, "curl_global_init", c.global_init) &&
                     Bind(lib, "curl_easy_init", c.easy_init) &&
                     Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                     Bind(lib, "curl_easy_reset", c.easy_reset) &&
                     Bind(lib, "curl_easy_setopt", c.easy_setopt) &&
                     Bind(lib, "curl_easy_perform", c.easy_perform) &&
                     Bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                     Bind(lib, "curl_easy_strerror", c.easy_strerror) &&
                     Bind(lib, "curl_slist_append", c.slist_append) &&
                     Bind(lib, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
      c = Curl{};
      c.error = "libcurl.so.4 lacks a needed function";
      return c;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
}

Error Unavailable() {
  const std::string& why = LoadCurl().error;
  return Error(why.empty() ? "curl_easy_init failed" : "unable to load libcurl: " + why);
}

}  // namespace

HttpClient::HttpClient() {
  const Curl& curl = LoadCurl();
  if (curl.easy_init != nullptr) curl_ = curl.easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) LoadCurl().easy_cleanup(curl_);
}

Result<HttpResponse> HttpClient::Perform(const std::string& url,
                                         std::chrono::milliseconds timeout) {
  const Curl& curl = LoadCurl();
  HttpResponse response;
  static const std::string no_proxy = NoProxyList();
  curl.easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl.easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(curl_, CURLOPT_NOPROXY, no_proxy.c_str());
  curl.easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl.easy_setopt(curl_, CURLOPT_WRITEDATA, &response.body);
  CURLcode rc = curl.easy_perform(curl_);
  if (rc != CURLE_OK) {
    return Fail(fmt::format("{}: {}", url, curl.easy_strerror(rc)));
  }
  curl.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> HttpClient::Get(const std::string& url, std::chrono::milliseconds timeout) {
  if (curl_ == nullptr) return Fail(Unavailable());
  const Curl& curl = LoadCurl();
  curl.easy_reset(curl_);
  curl.easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return Perform(url, timeout);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string_view content_type,
                                      std::string_view body, const std::string& user,
                                      const std::string& password,
                                      std::chrono::milliseconds timeout) {
  if (curl_ == nullptr) return Fail(Unavailable());
  const Curl& curl = LoadCurl();
  curl.easy_reset(curl_);
  curl.easy_setopt(curl_, CURLOPT_POST, 1L);
  curl.easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl.easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string type_header = fmt::format("Content-Type: {}", content_type);
  curl_slist* headers = curl.slist_append(nullptr, type_header.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl.slist_append(headers, "Expect:");
  curl.easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  if (!user.empty()) {
    curl.easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl.easy_setopt(curl_, CURLOPT_USERNAME, user.c_str());
    curl.easy_setopt(curl_, CURLOPT_PASSWORD, password.c_str());
  }
  auto response = Perform(url, timeout);
  curl.easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl.slist_free_all(headers);
  return response;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace ow::lib::tracing
