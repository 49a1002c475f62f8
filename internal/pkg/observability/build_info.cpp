/*
 * Serves one gauge that never changes and carries its information in its labels: the constructor
 * builds the whole family, and a collection only hands out what was built.
 */
#include <string>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "internal/pkg/observability/collectors.h"
#include "internal/pkg/version/version.h"

namespace ow::observability {
namespace {

class BuildInfoCollector final : public prometheus::Collectable {
 public:
  BuildInfoCollector() {
    family_.name = std::string(kBuildInfoName);
    family_.help = "Build information about the main Go module.";
    family_.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    // A program built from its sources has no module checksum.
    m.label = {{"checksum", ""},
               {"path", std::string(kModulePath)},
               {"version", std::string(version::Version())}};
    m.gauge.value = 1;
    family_.metric.push_back(std::move(m));
  }

  // Returns a copy, so the member stays as the constructor left it and overlapping collections
  // need no lock.
  std::vector<prometheus::MetricFamily> Collect() const override { return {family_}; }

 private:
  prometheus::MetricFamily family_;
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewBuildInfoCollector() {
  return std::make_shared<BuildInfoCollector>();
}

}  // namespace ow::observability
