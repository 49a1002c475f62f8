// The relay's member of the job's gossip group: the gossip library configured for a local
// network, an optional join in the background, and everything the library reports turned into
// events on one queue that the relay server's loop drains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/mpi/chan.h"
#include "lib/base/error.h"
#include "lib/memberlist/memberlist.h"

namespace ow::mpi {

enum EventType : int {
  EventJoin = 0,
  EventLeave = 2,
  EventUpdate = 4,
  EventMessage = 6,
  EventError = 8,
};

struct MemberEvent {
  EventType type = EventJoin;
  lib::memberlist::Node node;         // EventJoin, EventLeave, EventUpdate
  std::vector<std::uint8_t> message;  // EventMessage
  Error error;                        // EventError
};

using EventChan = Chan<MemberEvent>;

// Receives the gossip configuration before the member list is made.
using MemberOption = std::function<Result<>(lib::memberlist::Config&)>;

// Adds `key` (16, 24 or 32 bytes) to the configuration's key ring.
MemberOption WithSecretKey(std::vector<std::uint8_t> key);
// The address the member binds to.
MemberOption WithBindAddress(std::string address);

class Member {
 public:
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Holds one event at most; the local member's own join is the first.
  EventChan& Events() { return *events_; }
  lib::memberlist::Memberlist& List() { return *ml_; }

  // Closes the event queue and shuts the member list down.
  Result<> Shutdown();

 private:
  friend Result<std::unique_ptr<Member>> NewMember(const std::string& name,
                                                   const std::string& join_address,
                                                   const std::vector<MemberOption>& options);
  Member(std::shared_ptr<lib::memberlist::Memberlist> ml, std::shared_ptr<EventChan> events)
      : ml_(std::move(ml)), events_(std::move(events)) {}

  std::shared_ptr<lib::memberlist::Memberlist> ml_;
  std::shared_ptr<EventChan> events_;
};

// Makes the member named `name` (bound to a port the system chooses) and, when `join_address`
// is not empty, joins it in the background: a failed join shuts the member list down and posts
// one EventError "while joining peer <address>: <cause>".
Result<std::unique_ptr<Member>> NewMember(const std::string& name, const std::string& join_address,
                                          const std::vector<MemberOption>& options);

// Contacts each address; fails without any (and shuts the member list down on failure).
Result<int> Join(lib::memberlist::Memberlist& ml, const std::vector<std::string>& addresses);

}  // namespace ow::mpi
