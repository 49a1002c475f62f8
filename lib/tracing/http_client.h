// A small blocking HTTP client over libcurl for the collector and the sampling server. One
// client per thread; it keeps its connection for reuse.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

typedef void CURL;

namespace ow::lib::tracing {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> Get(const std::string& url, std::chrono::milliseconds timeout);
  // POSTs `body`; basic authentication when `user` is not empty.
  Result<HttpResponse> Post(const std::string& url, std::string_view content_type,
                            std::string_view body, const std::string& user,
                            const std::string& password, std::chrono::milliseconds timeout);

 private:
  Result<HttpResponse> Perform(const std::string& url, std::chrono::milliseconds timeout);

  CURL* curl_ = nullptr;
};

// Percent-encodes a query value (url.QueryEscape).
std::string QueryEscape(std::string_view s);

}  // namespace ow::lib::tracing
