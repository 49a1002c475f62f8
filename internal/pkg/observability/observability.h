// The process's metrics: the default registry that the scrape endpoint
// serves, and the small registry of named collectors (`Metrics()`) whose
// every entry is also served there.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "lib/base/error.h"

namespace ow::observability {

// The process-wide default registry. Metrics this process keeps itself
// (prometheus::BuildCounter()...Register(DefaultRegistry())) live here; other
// collectors join through RegisterDefault. The process collector is in it
// from the start.
prometheus::Registry& DefaultRegistry();

// Serves `collector` with the default registry. Refused with
// kAlreadyRegisteredText when it is registered already or collects a family
// name that is served already.
Result<void> RegisterDefault(std::shared_ptr<prometheus::Collectable> collector);
inline constexpr std::string_view kAlreadyRegisteredText =
    "duplicate metrics collector registration attempted";

// Everything the default registry serves now: families with at least one
// series, sorted by name, each one's series sorted by their labels.
std::vector<prometheus::MetricFamily> Gather();

// The registry of named collectors.
class Prometheus {
 public:
  // Stores `collector` under `name` and registers it with the default
  // registry, returning that registration's error (the entry stays even
  // then). A name already present is refused with a job error
  // ("Collector already registered, <name>") and nothing changes.
  Result<void> RegisterCollector(const std::string& name,
                                 std::shared_ptr<prometheus::Collectable> collector);
  // The collector stored under `name`, or none.
  std::shared_ptr<prometheus::Collectable> Collector(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<prometheus::Collectable>> collectors_;
};

// The process-wide registry of named collectors, made on first use with the
// build-information collector in it.
Prometheus& Metrics();

}  // namespace ow::observability
