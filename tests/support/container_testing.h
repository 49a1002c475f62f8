// A container made for tests and benchmarks the way the agent makes one: its specification
// checked and placed, saved once as the bundle's config.json, then the placed container created.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/pkg/container/container.h"
#include "internal/pkg/ocispec/generator.h"

namespace ow::container::testing {

inline Result<std::shared_ptr<Container>> CreateContainer(Factory& factory, const Lease& lease,
                                                          specs::Spec spec,
                                                          const std::string& bundle,
                                                          RuntimeKind kind = RuntimeKind::kCrun) {
  if (auto r = factory.CheckSpec(spec); !r) return Fail(std::move(r.error()));
  if (auto r = factory.CheckPlacement(lease); !r) return Fail(std::move(r.error()));
  factory.PlaceSpec(lease, kind, spec);
  if (auto r = ocispec::Generator::New(&spec).SaveToFile(bundle + "/config.json"); !r) {
    return Fail(std::move(r.error()));
  }
  return factory.CreatePlacedContainer(lease, std::move(spec), bundle, kind);
}

}  // namespace ow::container::testing
