// The agent's HTTP side: routes by exact path, plain request and response values.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"

namespace ow::service {

struct HttpRequest {
  std::string method;
  std::string path;
  // Query parameters in the order given; a name may occur several times.
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // names in lower case
  ContextPtr context;

  // The first value of `name`, or empty text.
  std::string QueryValue(const std::string& name) const;
  std::vector<std::string> QueryValues(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Routes registered by the service handlers before serving starts.
class HttpRouter {
 public:
  // Serves `path` exactly (any request method); a later handler for the same path wins.
  void Handle(std::string path, HttpHandler handler);
  // The handler of `path`, or none.
  const HttpHandler* Find(const std::string& path) const;
  // Routes a request: the handler's answer, or 404 "404 page not found\n".
  HttpResponse Serve(const HttpRequest& request) const;

 private:
  std::map<std::string, HttpHandler> routes_;
};

}  // namespace ow::service
