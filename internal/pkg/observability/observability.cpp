#include "internal/pkg/observability/observability.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/summary.h>

#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/observability/collectors.h"

namespace ow::observability {
namespace {

using prometheus::Collectable;
using prometheus::MetricFamily;

struct DefaultState {
  prometheus::Registry registry;
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<Collectable>> collectors;
};

// Never destroyed: gRPC and HTTP threads may still count while the process ends.
DefaultState& State() {
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    s->collectors.push_back(NewProcessCollector());
    return s;
  }();
  return *state;
}

template <class T>
const std::string* FamilyName(const Collectable& c) {
  if (const auto* f = dynamic_cast<const prometheus::Family<T>*>(&c)) return &f->GetName();
  return nullptr;
}

// The family names a collector serves. A family of the library is known by its
// name even while it has no series yet; anything else by what it collects now.
std::vector<std::string> NamesOf(const Collectable& c) {
  for (const std::string* name :
       {FamilyName<prometheus::Counter>(c), FamilyName<prometheus::Gauge>(c),
        FamilyName<prometheus::Histogram>(c), FamilyName<prometheus::Summary>(c)}) {
    if (name != nullptr) return {*name};
  }
  std::vector<std::string> names;
  for (const MetricFamily& f : c.Collect()) names.push_back(f.name);
  return names;
}

}  // namespace

prometheus::Registry& DefaultRegistry() { return State().registry; }

Result<void> RegisterDefault(std::shared_ptr<Collectable> collector) {
  if (!collector) return Fail("cannot register a nil collector");
  DefaultState& s = State();
  std::unique_lock lock(s.mu);
  if (std::find(s.collectors.begin(), s.collectors.end(), collector) != s.collectors.end()) {
    return Fail(std::string(kAlreadyRegisteredText));
  }
  std::set<std::string> served;
  for (const MetricFamily& f : s.registry.Collect()) served.insert(f.name);
  for (const auto& c : s.collectors) {
    for (std::string& name : NamesOf(*c)) served.insert(std::move(name));
  }
  for (const std::string& name : NamesOf(*collector)) {
    if (served.contains(name)) return Fail(std::string(kAlreadyRegisteredText));
  }
  s.collectors.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Gather() {
  DefaultState& s = State();
  std::vector<MetricFamily> collected = s.registry.Collect();
  {
    std::shared_lock lock(s.mu);
    for (const auto& c : s.collectors) {
      std::vector<MetricFamily> more = c->Collect();
      std::move(more.begin(), more.end(), std::back_inserter(collected));
    }
  }
  // Series of one name from several sources form one family.
  std::map<std::string, MetricFamily> by_name;
  for (MetricFamily& f : collected) {
    if (f.metric.empty()) continue;
    auto [it, added] = by_name.try_emplace(f.name, std::move(f));
    if (!added && it->second.type == f.type) {
      std::move(f.metric.begin(), f.metric.end(), std::back_inserter(it->second.metric));
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    std::stable_sort(f.metric.begin(), f.metric.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
    out.push_back(std::move(f));
  }
  return out;
}

Result<void> Prometheus::RegisterCollector(const std::string& name,
                                           std::shared_ptr<Collectable> collector) {
  std::unique_lock lock(mu_);
  if (collectors_.contains(name)) {
    return Fail(errors::JobError("Collector already registered, " + name).Err());
  }
  collectors_.emplace(name, collector);
  return RegisterDefault(std::move(collector));
}

std::shared_ptr<Collectable> Prometheus::Collector(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = collectors_.find(name);
  return it == collectors_.end() ? nullptr : it->second;
}

Prometheus& Metrics() {
  static Prometheus* metrics = [] {
    auto* m = new Prometheus;
    // A fresh map has no entry of that name and the default registry serves
    // no build information of its own, so this cannot fail.
    (void)m->RegisterCollector(std::string(kBuildInfoName), NewBuildInfoCollector());
    return m;
  }();
  return *metrics;
}

namespace {
// The build information is served from process start, as soon as anything
// of this registry is linked in.
[[maybe_unused]] const bool kInitialized = (Metrics(), true);
}  // namespace

}  // namespace ow::observability
