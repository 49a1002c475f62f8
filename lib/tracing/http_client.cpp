/*
 * Sends blocking GET and POST requests through one libcurl handle, calling libcurl through a table
 * of function pointers. Get and Post first reset the handle, then set what is particular to their
 * method, and Perform adds the common options, runs the transfer and collects status and body. If
 * the library or the handle could not be set up, the client still constructs and each request
 * returns an error instead.
 */
#include "lib/tracing/http_client.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "lib/curl/curl.h"

namespace ow::lib::tracing {
namespace {

// libcurl may call this several times per response, so it appends. Returning any count other than
// the one received would make libcurl abort the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Loopback is never sent through a proxy, whatever the proxy variables say.
std::string NoProxyList() {
  // CURLOPT_NOPROXY replaces the environment's list, so that list is added here by hand. The
  // lower-case name is tried first and the first non-empty value ends the search.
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

const curl::Library& LoadCurl() { return curl::Load(); }

Error Unavailable() {
  const std::string& why = LoadCurl().error;
  return Error(why.empty() ? "curl_easy_init failed" : why);
}

}  // namespace

HttpClient::HttpClient() {
  const curl::Library& curl = LoadCurl();
  if (curl.easy_init != nullptr) curl_ = curl.easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) LoadCurl().easy_cleanup(curl_);
}

// Expects a non-null handle that was reset and given its method. Success means that an HTTP
// response arrived, whatever its status: a 404 or 500 is returned as a response for the caller to
// judge.
Result<HttpResponse> HttpClient::Perform(const std::string& url,
                                         std::chrono::milliseconds timeout) {
  const curl::Library& curl = LoadCurl();
  HttpResponse response;
  // Built on the first request and kept, so later changes to the proxy variables have no effect.
  static const std::string no_proxy = NoProxyList();
  curl.easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl.easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(curl_, CURLOPT_NOPROXY, no_proxy.c_str());
  // libcurl reads 0 as no time limit.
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
  const curl::Library& curl = LoadCurl();
  // Clears the options of the previous request but keeps open connections for reuse.
  curl.easy_reset(curl_);
  curl.easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return Perform(url, timeout);
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string_view content_type,
                                      std::string_view body, const std::string& user,
                                      const std::string& password,
                                      std::chrono::milliseconds timeout) {
  if (curl_ == nullptr) return Fail(Unavailable());
  const curl::Library& curl = LoadCurl();
  curl.easy_reset(curl_);
  curl.easy_setopt(curl_, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so the body must outlive Perform. The
  // explicit size is needed because a string_view need not end in a zero byte and a binary body
  // may contain some.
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
  // The handle outlives this call, so it must let go of the list before the list is freed.
  curl.easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl.slist_free_all(headers);
  return response;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F format as two hex digits: "a b/" gives
  // "a+b%2F", and a two-byte UTF-8 letter becomes two escapes.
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
