// The delegate and event callbacks the memberlist fuzz targets hand their member: every callback
// touches what it is given, so that a bad length or a dangling node shows up under the
// sanitizers, and nothing is kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lib/memberlist/delegate.h"

namespace ow::fuzz {

namespace ml = ow::lib::memberlist;

class MemberlistRecorder final : public ml::Delegate, public ml::EventDelegate {
 public:
  // `join_state` is the user state the member sends in a push/pull that joins; outside a join it
  // sends none.
  explicit MemberlistRecorder(ml::Bytes join_state = {}) : join_state_(std::move(join_state)) {}

  ml::Bytes NodeMeta(size_t) override { return {1, 2, 3}; }
  void NotifyMsg(std::span<const uint8_t> msg) override { bytes_ += msg.size(); }
  std::vector<ml::Bytes> GetBroadcasts(int, int) override { return {}; }
  ml::Bytes LocalState(bool join) override { return join ? join_state_ : ml::Bytes{}; }
  void MergeRemoteState(std::span<const uint8_t> buf, bool) override { bytes_ += buf.size(); }
  void NotifyJoin(const ml::Node& n) override { bytes_ += n.meta.size(); }
  void NotifyLeave(const ml::Node& n) override { bytes_ += n.meta.size(); }
  void NotifyUpdate(const ml::Node& n) override { bytes_ += n.meta.size(); }

 private:
  const ml::Bytes join_state_;
  std::atomic<size_t> bytes_{0};
};

}  // namespace ow::fuzz
