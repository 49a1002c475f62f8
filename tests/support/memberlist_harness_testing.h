// Test and fuzzing support: a member whose packet and stream handlers, state merge and event
// delivery are the library's own, fed with bytes directly. It binds no socket and runs no probe,
// gossip or push/pull scheduler, so nothing it does reaches a network: its sends fail at once.
// It starts no thread either (its timer thread starts only with a timer): events go out from
// FlushEvents, on the caller's thread, so that making one costs little.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/memberlist/config.h"
#include "lib/memberlist/memberlist.h"
#include "lib/memberlist/socket.h"

namespace ow::lib::memberlist {

class MemberHarness {
 public:
  // A member made from `config` as Create makes one (key ring, delegate, events, this member
  // alive in its own table), announcing 127.0.0.1 and the configured bind port.
  static Result<std::unique_ptr<MemberHarness>> New(Config config);
  ~MemberHarness();
  MemberHarness(const MemberHarness&) = delete;
  MemberHarness& operator=(const MemberHarness&) = delete;

  // A UDP packet as the packet listener takes it in, then the gossip it queued, as the handler
  // thread takes it.
  void Packet(std::span<const uint8_t> packet, const SockAddr& from);
  // A connection as the stream listener hands it over: `bytes` (as much as a socket buffer
  // holds, some 200 KB), then the end of the stream. Returns what the member wrote back.
  Bytes Stream(std::span<const uint8_t> bytes);
  // Hands every membership event so far to the event callbacks.
  void FlushEvents();

  Memberlist& Member() { return *member_; }

 private:
  explicit MemberHarness(std::unique_ptr<Memberlist> member) : member_(std::move(member)) {}

  std::unique_ptr<Memberlist> member_;
};

}  // namespace ow::lib::memberlist
