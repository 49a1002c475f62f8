// The lease calls and the lease manager's callbacks.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/app/vuzuvivoz/leases.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/osfs/errors.h"

namespace ow::vuzuvivoz {

namespace {

// A random version-4 UUID in its canonical 36-character form.
Result<std::string> NewUUID() {
  unsigned char b[16];
  for (std::size_t got = 0; got < sizeof b;) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osfs::ErrnoError(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(text, 36);
}

void ToReply(const lease::Lease& l, gen::LeaseShowResponse& reply) {
  reply.set_id(l.ID);
  reply.set_ttl(l.TTL);
  if (l.Resource != nullptr) *reply.mutable_resource() = *l.Resource;
  if (l.IsGroup) {
    reply.set_is_group(true);
  } else if (!l.GroupID.empty()) {
    reply.set_group_id(l.GroupID);
  }
}

// Single and member leases first, then group leases.
std::pair<std::vector<lease::Lease>, std::vector<lease::Lease>> SplitGroups(
    std::vector<lease::Lease> leases) {
  std::vector<lease::Lease> plain, groups;
  for (lease::Lease& l : leases) (l.IsGroup ? groups : plain).push_back(std::move(l));
  return {std::move(plain), std::move(groups)};
}

}  // namespace

Result<void> Leases::LeaseGrant(const ContextPtr&, const gen::LeaseGrantRequest& request,
                                gen::LeaseIDResponse& reply) {
  if (standalone_) return Fail("running in standalone mode: lease grant is not supported");
  auto id = NewUUID();
  if (!id) return Fail(std::move(id.error()));
  auto l = std::make_shared<lease::Lease>();
  l->ID = *id;
  l->TTL = request.ttl();
  if (request.has_resource())
    l->Resource = std::make_shared<const gen::Resource>(request.resource());
  switch (request.group_case()) {
    case gen::LeaseGrantRequest::kGroupId:
      l->GroupID = request.group_id();
      break;
    case gen::LeaseGrantRequest::kIsGroup:
      l->IsGroup = request.is_group();
      break;
    case gen::LeaseGrantRequest::GROUP_NOT_SET:
      break;
  }
  if (auto granted = lessor_->Grant(l, request.dry_run()); !granted) return granted;
  // A dry run answers with a fresh identifier that names no lease.
  reply.set_id(*id);
  return {};
}

Result<void> Leases::LeaseShow(const ContextPtr&, const gen::LeaseIDRequest& request,
                               gen::LeaseShowResponse& reply) {
  if (standalone_) return Fail("running in standalone mode: lease show is not supported");
  auto l = lessor_->Show(request.id());
  if (!l) return Fail(std::move(l.error()));
  ToReply(*l, reply);
  return {};
}

Result<void> Leases::LeaseList(const ContextPtr&, const api::Empty&,
                               gen::LeaseListResponse& reply) {
  if (standalone_) return Fail("running in standalone mode: lease list is not supported");
  for (const lease::Lease& l : lessor_->List()) ToReply(l, *reply.add_leases());
  return {};
}

Result<void> Leases::LeaseRevoke(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                                 gen::LeaseIDResponse& reply) {
  if (standalone_) return Fail("running in standalone mode: lease revoke is not supported");
  auto l = lessor_->Show(request.id());
  if (!l) return Fail(std::move(l.error()));
  std::vector<std::string> ended;
  if (l->IsGroup) {
    for (const lease::Lease& member : lessor_->List()) {
      if (member.GroupID == l->ID) ended.push_back(member.ID);
    }
  }
  ended.push_back(l->ID);
  // Heard of from before the first container's end.
  const Revoking revoking(*this, ended);
  // Found above: a lease that expired or was revoked meanwhile counts as revoked.
  for (const std::string& id : ended) (void)lessor_->Revoke(id);
  // The caller may grant the same cores or devices again once it has the answer. The wait
  // holds no lease lock: grants and expiry go on meanwhile.
  if (!waitReleases(ended, *ctx)) {
    return Fail(Error(ctx->Cancelled() ? "context canceled" : "context deadline exceeded"));
  }
  if (std::string kept = revoking.NotTakenDown(); !kept.empty()) {
    return Fail("lease " + request.id() + " revoked, but " + kept);
  }
  reply.set_id(request.id());
  return {};
}

Leases::Revoking::Revoking(Leases& leases, std::vector<std::string> ids)
    : leases_(leases), ids_(std::move(ids)) {
  std::lock_guard lock(leases_.releases_mutex_);
  for (const std::string& id : ids_) leases_.revoking_.insert(id);
}

Leases::Revoking::~Revoking() {
  std::lock_guard lock(leases_.releases_mutex_);
  for (const std::string& id : ids_) {
    leases_.revoking_.erase(leases_.revoking_.find(id));
    if (!leases_.revoking_.contains(id)) leases_.not_taken_down_.erase(id);
  }
}

std::string Leases::Revoking::NotTakenDown() const {
  std::lock_guard lock(leases_.releases_mutex_);
  std::string text;
  for (const std::string& id : ids_) {
    auto it = leases_.not_taken_down_.find(id);
    if (it == leases_.not_taken_down_.end()) continue;
    if (!text.empty()) text += "; ";
    text += "container " + id + " could not be taken down: " + it->second.Text();
  }
  return text;
}

Result<> Leases::OnLeaseGrant(const lease::Lease& l, bool dry_run) {
  if (auto acquired = resource_manager_->Acquire(l.ID, l.Resource.get(), dry_run); !acquired) {
    return acquired;
  }
  logger::Debug("Lease granted", logger::String("id", l.ID));
  if (!standalone_ && l.Resource != nullptr) schedule_notifier_->UpdateResources();
  return {};
}

void Leases::releaseLease(const lease::Lease& l) {
  resource_manager_->Release(l.ID, l.Resource.get());
}

void Leases::releaseBegins(const std::string& id) {
  std::lock_guard lock(releases_mutex_);
  releasing_.insert(id);
}

void Leases::releaseEnds(const std::string& id, const Result<>& taken_down) {
  std::lock_guard lock(releases_mutex_);
  if (auto it = releasing_.find(id); it != releasing_.end()) releasing_.erase(it);
  // Told to the revocation that waits for it.
  if (!taken_down && revoking_.contains(id))
    not_taken_down_.insert_or_assign(id, taken_down.error());
  releases_cv_.notify_all();
}

bool Leases::waitReleases(const std::vector<std::string>& ids, const Context& ctx) {
  auto released = [&] {
    return std::none_of(ids.begin(), ids.end(),
                        [&](const std::string& id) { return releasing_.contains(id); });
  };
  std::unique_lock lock(releases_mutex_);
  std::stop_token cancelled = ctx.StopToken();
  if (auto deadline = ctx.Deadline()) {
    return releases_cv_.wait_until(lock, cancelled, *deadline, released);
  }
  return releases_cv_.wait(lock, cancelled, released);
}

// A lease's cores, memory and devices are given back only once its container has been
// stopped and deleted: a container that still runs keeps using them.
Result<> Leases::OnLeaseRevoke(const lease::Lease& l) {
  logger::Debug("Lease revoked", logger::String("id", l.ID));
  releaseBegins(l.ID);
  // Also when the container could not be taken down: its processes were ended, and what is
  // left of it is the agent's to take down.
  stop_containers_({l}, !l.IsGroup, [this](const lease::Lease& revoked, const Result<>& down) {
    releaseLease(revoked);
    if (!standalone_ && revoked.Resource != nullptr) schedule_notifier_->UpdateResources();
    releaseEnds(revoked.ID, down);
  });
  return {};
}

void Leases::OnLeaseExpire(std::vector<lease::Lease> leases) {
  for (const lease::Lease& l : leases) logger::Debug("Lease expired", logger::String("id", l.ID));
  if (leases.empty()) return;
  // The scheduler hears once, after the last lease of the pass was given back.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(leases.size());
  for (const lease::Lease& l : leases) releaseBegins(l.ID);
  auto then = [this, remaining](const lease::Lease& expired, const Result<>& down) {
    releaseLease(expired);
    if (remaining->fetch_sub(1) == 1 && !standalone_) schedule_notifier_->UpdateResources();
    releaseEnds(expired.ID, down);
  };
  auto [plain, groups] = SplitGroups(std::move(leases));
  stop_containers_(plain, true, then);
  stop_containers_(groups, false, then);
}

void Leases::OnLeaseStop(std::vector<lease::Lease> leases) {
  // The agent stops: resources stay as they are and the scheduler is not told.
  auto [plain, groups] = SplitGroups(std::move(leases));
  stop_containers_(plain, true, {});
  stop_containers_(groups, false, {});
}

}  // namespace ow::vuzuvivoz
