// What the member options amend before the member is created. Tests reach the library
// configuration through it (members in one process need names of their own).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/pkg/cluster/cluster.h"
#include "lib/memberlist/config.h"

namespace ow::cluster {

class NodeDelegate;

struct Options {
  lib::memberlist::Config config;
  std::shared_ptr<NodeDelegate> node_delegate;
  // How UpdateNode turns the record into bytes.
  std::function<Result<std::vector<uint8_t>>(const NodeMeta&)> encode_meta =
      [](const NodeMeta& meta) { return meta.Encode(); };
};

}  // namespace ow::cluster
