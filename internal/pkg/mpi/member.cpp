/*
 * Builds a gossip member and funnels what the library reports into one event queue. NewMember
 * fills the configuration, lets the options change it, creates the list and may start a join in
 * the background; NodeDelegate turns the library's callbacks into MemberEvents. The queue has room
 * for one event, so a callback blocks in Send until the reader takes the event before it or the
 * queue is closed.
 */
#include "internal/pkg/mpi/member.h"

#include <thread>
#include <utility>

#include "lib/base/thread.h"
#include "lib/memberlist/config.h"

namespace ow::mpi {

namespace ml = lib::memberlist;

namespace {

// Shares ownership of the queue, so a callback that comes after the Member is gone finds it closed
// and its event is dropped.
class NodeDelegate final : public ml::Delegate, public ml::EventDelegate {
 public:
  explicit NodeDelegate(std::shared_ptr<EventChan> events) : events_(std::move(events)) {}

  ml::Bytes NodeMeta(size_t) override { return meta_; }
  void NotifyMsg(std::span<const uint8_t> msg) override {
    MemberEvent e;
    // The span only views the caller's bytes, so the event gets its own copy.
    e.type = EventMessage;
    e.message.assign(msg.begin(), msg.end());
    events_->Send(std::move(e));
  }
  std::vector<ml::Bytes> GetBroadcasts(int, int) override { return {}; }
  ml::Bytes LocalState(bool) override { return {}; }
  void MergeRemoteState(std::span<const uint8_t>, bool) override {}

  void NotifyJoin(const ml::Node& node) override { Post(EventJoin, node); }
  void NotifyLeave(const ml::Node& node) override { Post(EventLeave, node); }
  void NotifyUpdate(const ml::Node& node) override { Post(EventUpdate, node); }

 private:
  void Post(EventType type, const ml::Node& node) {
    MemberEvent e;
    e.type = type;
    e.node = node;
    events_->Send(std::move(e));
  }

  const ml::Bytes meta_;
  std::shared_ptr<EventChan> events_;
};

}  // namespace

MemberOption WithSecretKey(std::vector<std::uint8_t> key) {
  return [key = std::move(key)](ml::Config& c) -> Result<> {
    if (!c.keyring) c.keyring = *ml::Keyring::New({}, {});
    return c.keyring->AddKey(key);
  };
}

MemberOption WithBindAddress(std::string address) {
  return [address = std::move(address)](ml::Config& c) -> Result<> {
    c.bind_addr = address;
    return {};
  };
}

Result<int> Join(ml::Memberlist& list, const std::vector<std::string>& addresses) {
  if (addresses.empty()) {
    return Fail("at least one master peer address is required to join cluster");
  }
  auto n = list.Join(std::span<const std::string>(addresses));
  if (!n) {
    (void)list.Shutdown();
    return std::unexpected(std::move(n.error()));
  }
  return *n;
}

Result<std::unique_ptr<Member>> NewMember(const std::string& name, const std::string& join_address,
                                          const std::vector<MemberOption>& options) {
  ml::Config config = ml::DefaultLocalConfig();
  config.name = name;
  config.bind_port = 0;
  auto events = std::make_shared<EventChan>(1);
  auto delegate = std::make_shared<NodeDelegate>(events);
  config.delegate = delegate;
  config.events = delegate;
  config.log_output = nullptr;
  config.keyring = *ml::Keyring::New({}, {});  // no keys until an option adds one
  // Options run in order after the defaults and can override them; the first failure returns
  // before a member list exists.
  for (const MemberOption& option : options) {
    if (auto ok = option(config); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto list = ml::Memberlist::Create(std::move(config));
  if (!list) return std::unexpected(std::move(list.error()));
  std::shared_ptr<ml::Memberlist> shared = std::move(*list);
  std::unique_ptr<Member> member(new Member(shared, events));
  if (!join_address.empty()) {
    // Detached: the process ends without waiting for it; it holds what it uses.
    auto task = StartDetached([shared, events, join_address] {
      if (auto n = Join(*shared, {join_address}); !n) {
        MemberEvent e;
        e.type = EventError;
        e.error = Error("while joining peer " + join_address + ": " + n.error().Text());
        // If the Member was shut down meanwhile, the queue is closed and this error is dropped.
        events->Send(std::move(e));
      }
    });
    // Returning here destroys `member`, whose destructor closes the queue and shuts the list down.
    if (!task) return Fail(Wrap("while joining peer " + join_address, task.error()));
  }
  return member;
}

Member::~Member() { (void)Shutdown(); }

// The destructor calls this again after an explicit call, so both steps have to bear repetition.
Result<> Member::Shutdown() {
  // Closed first: a library thread waiting to post must not hold up the shutdown.
  events_->Close();
  return ml_->Shutdown();
}

}  // namespace ow::mpi
