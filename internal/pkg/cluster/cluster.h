// The node's membership in the platform's gossip cluster: its metadata record, the member handle
// and the sets of nodes by type that joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/memberlist/delegate.h"

namespace ow::lib::memberlist {
struct Config;
}

namespace ow::cluster {

using NodeType = uint16_t;
inline constexpr NodeType VuzuvivozNode = 1;
inline constexpr NodeType ScheduleNode = 2;

// The metadata every member announces; other members read its encoded bytes.
struct NodeMeta {
  NodeType Node = 0;
  uint16_t GRPCPort = 0;
  // Means nothing by itself: every re-announcement inverts it so the scheduler sees a change.
  bool UpdateFlag = false;

  // "vuzuvivoz node", "scheduler node", or empty for another type.
  std::string String() const;
  // Two gob messages: the type description, then the value.
  Result<std::vector<uint8_t>> Encode() const;
  Result<void> Decode(const std::vector<uint8_t>& data);
};

// A NodeMeta for this agent: its type and the configured gRPC port.
Result<NodeMeta> VuzuvivozMeta();

using NetworkEnvironment = uint8_t;
inline constexpr NetworkEnvironment LocalEnvironment = 0;
inline constexpr NetworkEnvironment LANEnvironment = 1;
inline constexpr NetworkEnvironment WANEnvironment = 2;

inline constexpr std::chrono::seconds DefaultLeaveTimeout{5};

struct Options;  // what the options amend: the library configuration and the node callbacks
using ConfigOption = std::function<Result<void>(Options&)>;

ConfigOption WithSecretKey(std::vector<uint8_t> key);
ConfigOption WithBindHostPort(std::string host_port);
ConfigOption WithAdvertiseHostPort(std::string host_port);
ConfigOption WithNodeMeta(NodeMeta meta, std::vector<uint8_t> local_state);

// The member handle. One per process.
class Cluster {
 public:
  virtual ~Cluster() = default;

  // How many peers answered; fails (and keeps the member running) when none did.
  virtual Result<int> Join(const std::vector<std::string>& peers) = 0;
  // Announces the departure (at most DefaultLeaveTimeout), then shuts the member down.
  virtual Result<void> Leave() = 0;
  // Inverts the update flag and re-announces the metadata, waiting at most `timeout`.
  virtual Result<void> UpdateNode(std::chrono::nanoseconds timeout) = 0;

  virtual std::vector<lib::memberlist::Node> AllNodes() const = 0;
  virtual std::vector<std::string> Nodes(NodeType type) const = 0;
  virtual int NumNodes() const = 0;
  virtual Result<std::vector<uint8_t>> LocalState() const = 0;
  virtual Result<std::vector<uint8_t>> PeerState() const = 0;
};

// Creates the member (listening, alone) with the profile of `environment` and the options applied
// in order.
Result<std::shared_ptr<Cluster>> New(NetworkEnvironment environment,
                                     const std::vector<ConfigOption>& options);

}  // namespace ow::cluster
