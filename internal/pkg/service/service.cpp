/*
 * Routes HTTP requests by path and keeps the process-wide set of handlers. Serve looks up the path
 * with Find and calls what Handle stored there, or answers 404. The registry guards its map with a
 * lock of its own and hands out copies.
 */
#include "internal/pkg/service/handler.h"
#include "internal/pkg/service/http.h"

#include <mutex>

namespace ow::service {

// The first match wins; an absent name gives the same empty string as a parameter without a value.
std::string HttpRequest::QueryValue(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> HttpRequest::QueryValues(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : query) {
    if (k == name) values.push_back(v);
  }
  return values;
}

void HttpRouter::Handle(std::string path, HttpHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

const HttpHandler* HttpRouter::Find(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

HttpResponse HttpRouter::Serve(const HttpRequest& request) const {
  if (const HttpHandler* h = Find(request.path)) return (*h)(request);
  HttpResponse r;
  r.status = 404;
  r.body = "404 page not found\n";
  return r;
}

Registry& Registry::Instance() {
  static Registry registry;
  return registry;
}

// The id is taken before the handler is moved into the map; a second handler with the same id
// replaces the first.
void Registry::Register(std::shared_ptr<Handler> handler) {
  std::unique_lock lock(mu_);
  std::string id = handler->ID();
  handlers_[std::move(id)] = std::move(handler);
}

std::vector<std::shared_ptr<Handler>> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Handler>> all;
  all.reserve(handlers_.size());
  // Copied shared pointers keep the handlers alive after the lock is released.
  for (const auto& [id, h] : handlers_) all.push_back(h);
  return all;
}

}  // namespace ow::service
