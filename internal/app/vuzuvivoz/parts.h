// A container's parts as the agent makes, holds and takes them down (for the files of the
// containers only): each part is one object with the same verbs, listed once in the order a
// creation makes them (Containers::ContainerParts). A creation checks every part before any is
// made, then makes them in that order; a failed creation, a delete and a lease's end take a
// container's parts down the other way, and the agent's start recovers what an earlier run left
// of each part the other way too. The lease is not one of them: it outlives them all (a lease
// that ends while its container is made waits until its parts are gone).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/request.h"
#include "internal/pkg/iostream/iostream.h"
#include "lib/base/rollback.h"
#include "lib/base/unique_fd.h"

namespace ow::vuzuvivoz {

class Containers::Part {
 public:
  // `failure` is logged when the clean-up of a failed creation fails (with the identifier when
  // `log_id`); a part `held_while_made` is held from before it is made, for a Make that fails
  // may have made some of it.
  constexpr Part(std::string_view name, std::string_view failure, bool log_id,
                 bool held_while_made = false)
      : name_(name), failure_(failure), log_id_(log_id), held_while_made_(held_while_made) {}
  virtual ~Part() = default;

  // The name of the step that makes it.
  std::string_view Name() const { return name_; }
  std::string_view Failure() const { return failure_; }
  bool LogsID() const { return log_id_; }
  bool HeldWhileMade() const { return held_while_made_; }

  // What it needs of the node, checked before any part of the container is made.
  virtual Result<> Check(Containers&, Creation&) const { return {}; }
  // Its last edits of the specification, made as the bundle writes it (after the injectors).
  virtual void Prepare(Containers&, Creation&, lib::ocirt::specs::Spec&) const {}
  // Makes it for the creation's container, which holds it from then on.
  virtual Result<> Make(Containers& owner, Creation& creation) const = 0;
  // Takes away what Make made for the container `id` (held by `held`). Idempotent: a part
  // whose clean-up succeeded is gone.
  virtual Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const = 0;
  // At the agent's start, before any creation: takes away what an earlier run left of it.
  virtual Result<> Recover(Containers&) const { return {}; }
  // Whether the containers an earlier run left are held and taken down right after this part's
  // Recover (the others' come before and after it); when no part says so, after them all.
  virtual bool LeftoversAfterRecover() const { return false; }

 private:
  std::string_view name_;
  std::string_view failure_;
  bool log_id_;
  bool held_while_made_;
};

// One container as the agent holds it: the parts its creation made, in that order, and what
// they hold; its state record goes after its last part.
struct Containers::Held {
  // Newest first, every part tried whatever the others gave; the failures come back
  // together. With `log`, each failure is logged as its part says.
  Result<> CleanUp(const std::string& id, Containers& owner, const logger::Logger* log);
  // Whether nothing (not even the record) is left.
  bool Empty();

  std::mutex mu;  // one clean-up at a time
  std::vector<const Part*> parts;
  std::atomic<bool> recorded{false};  // its state record was made
  // The network namespace: held here until its networks are joined, and by the networks from
  // then on.
  UniqueFd netns;
  bool joined = false;
  // The bundle directories an earlier run left of it, until each is removed.
  std::vector<std::string> earlier_bundles;
  // The relay of the init's output, until the init process has it.
  std::shared_ptr<iostream::StreamHandler> streams;
  std::shared_ptr<container::Container> container;
  // Under held_mu_ once it is held: its place in the order of creation, and whether it
  // announced an external service that has not been deleted yet.
  uint64_t serial = 0;
  bool external_service = false;
  // Under held_mu_: where it is in its life. kMaking while the call that makes it (a Run with
  // its start) is under way, and calls about it wait for the making to end; kMade once made
  // whole; kEnding from its end's first clean-up on; kLeftOver when a creation failed, or an
  // earlier run left it, and what is left of it is only taken down. A clean-up that failed
  // leaves it held and listed, tried again by the agent (`retrying`).
  enum class Phase { kMaking, kMade, kEnding, kLeftOver };
  Phase phase = Phase::kMaking;
  bool retrying = false;
};

// One creation under way: the request as checked, what the steps decided, and the container's
// parts made so far. The guard comes last, so that the clean-up runs while everything it uses
// is still there.
struct Containers::Creation {
  Creation(Containers& owner, const ContextPtr& ctx, const gen::ContainerCreateRequest& r,
           CheckedRequest checked_request)
      : log(logger::GetLogger(*ctx)),
        request(r),
        id(r.lease_id()),
        checked(std::move(checked_request)),
        kind(checked.kind) {
    // What a failed creation made goes as a deleted container's parts do.
    undo.Add("clean up the parts", [this, &owner] { (void)held->CleanUp(id, owner, &log); });
  }
  // From now on `part` is the container's, taken down with it.
  void Hold(const Part& part) {
    std::lock_guard lock(held->mu);
    held->parts.push_back(&part);
  }

  logger::Logger log;
  const gen::ContainerCreateRequest& request;
  const std::string& id;
  // The request as checked before the first step.
  CheckedRequest checked;
  // The runtime, picked here once.
  const container::RuntimeKind kind;
  // The one specification: every step edits it, and the bundle writes it once, last.
  std::shared_ptr<lib::ocirt::specs::Spec> spec = std::make_shared<lib::ocirt::specs::Spec>();
  lease::Lease lease;
  container::Lease placement{""};
  std::string log_path;
  std::string user_spec;
  // What the networks will attach, checked before anything is made.
  std::unique_ptr<Networks::Plan> network_plan;
  // The call that makes the container, which holds its identifier from the lease step on.
  MakingGuard* making = nullptr;
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::shared_ptr<ocibundle::Bundle> bundle;
  std::optional<gen::NetworkStatus> network;
  Rollback undo;
};

}  // namespace ow::vuzuvivoz
