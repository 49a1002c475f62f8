// Cluster mode with gossip: joining the membership, which hands this node the cluster's
// certificate authority, and the server certificate issued from it.
#pragma once

#include <chrono>
#include <memory>
#include <random>

#include "internal/pkg/cluster/cluster.h"
#include "lib/base/error.h"

namespace ow::app {

// Randomised exponential back-off: the base wait starts at 0.5 s and grows by half after every
// wait up to 60 s; each wait is drawn uniformly from 50 % to 150 % of the base.
class JoinBackOff {
 public:
  explicit JoinBackOff(uint64_t seed = std::random_device{}()) : random_(seed) {}
  std::chrono::nanoseconds NextBackOff();

  static constexpr std::chrono::milliseconds kInitial{500};
  static constexpr double kMultiplier = 1.5;
  static constexpr double kRandomization = 0.5;
  static constexpr std::chrono::seconds kMax{60};

 private:
  std::chrono::nanoseconds base_ = kInitial;
  std::mt19937_64 random_;
};

// Creates the member, joins the configured peers (retrying until one answers), writes the
// authority's certificate and a new server certificate and key into the agent configuration
// directory and turns TLS on.
Result<std::shared_ptr<cluster::Cluster>> JoinGossipCluster();

}  // namespace ow::app
