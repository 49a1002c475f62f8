// What the member options amend before the member is created. Tests reach the library
// configuration through it (members in one process need names of their own).
#pragma once

#include <memory>

#include "internal/pkg/cluster/cluster.h"
#include "lib/memberlist/config.h"

namespace ow::cluster {

class NodeDelegate;

struct Options {
  lib::memberlist::Config config;
  std::shared_ptr<NodeDelegate> node_delegate;
};

}  // namespace ow::cluster
