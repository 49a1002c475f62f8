// Gossip membership on loopback: the CPU an idle member uses, and how fast a metadata update
// reaches every member. Three encrypted members per profile; prints the figures and whether they
// are within the targets (under 1% of one core per idle member, updates everywhere within 1 s).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/memberlist/memberlist.h"

namespace ml = ow::lib::memberlist;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs small clusters inside this one process, one per configuration profile, and judges each
// against a CPU limit and a latency limit. RunProfile joins the members, sleeps while process CPU
// time accumulates, then times metadata changes made by member 0. The delegate supplies the
// metadata a member publishes, and the watcher notes when an awaited value arrives at another
// member. Library callbacks and the benchmark thread share both objects, so each guards its state
// with a mutex. A watcher has to be armed before the update is published, or an early arrival
// would be missed.
class BenchDelegate : public ml::Delegate {
 public:
  ml::Bytes NodeMeta(size_t) override {
    std::lock_guard lock(mu_);
    return meta_;
  }
  void NotifyMsg(std::span<const uint8_t>) override {}
  // The empty hooks add no user messages or state, so the traffic measured is the library's own.
  std::vector<ml::Bytes> GetBroadcasts(int, int) override { return {}; }
  ml::Bytes LocalState(bool) override { return {}; }
  void MergeRemoteState(std::span<const uint8_t>, bool) override {}
  void SetMeta(ml::Bytes m) {
    std::lock_guard lock(mu_);
    meta_ = std::move(m);
  }

 private:
  std::mutex mu_;
  // The rounds publish v1 to v5, so even the first one changes the value.
  ml::Bytes meta_{'v', '0'};
};

// Records when a member first saw a given metadata value for another member.
class UpdateWatcher : public ml::EventDelegate {
 public:
  void NotifyJoin(const ml::Node&) override {}
  void NotifyLeave(const ml::Node&) override {}
  // Only the first match sets the time; repeated events leave it alone. The node's name is not
  // checked, which is enough because only member 0 changes its metadata.
  void NotifyUpdate(const ml::Node& n) override {
    std::lock_guard lock(mu_);
    if (n.meta == want_ && !seen_) seen_ = Clock::now();
    cv_.notify_all();
  }
  // The new value and the cleared time are set under one lock, so an event for the previous
  // round's value cannot count for this one.
  void Want(ml::Bytes meta) {
    std::lock_guard lock(mu_);
    want_ = std::move(meta);
    seen_.reset();
  }
  // Returns at once if the value has already arrived, and returns empty if the deadline passes
  // first. The callback stored the time, so waiting for the watchers one after another does not
  // distort the later ones.
  std::optional<Clock::time_point> WaitSeen(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return seen_.has_value(); });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ml::Bytes want_;
  std::optional<Clock::time_point> seen_;
};

// User plus system time of the whole process, so it covers the threads of all members together.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Fields are destroyed in reverse order, so the Memberlist goes before this struct gives up its
// hold on the hooks.
struct Member {
  std::shared_ptr<BenchDelegate> delegate = std::make_shared<BenchDelegate>();
  std::shared_ptr<UpdateWatcher> watcher = std::make_shared<UpdateWatcher>();
  std::unique_ptr<ml::Memberlist> m;
};

// profile is called once per member, so each starts from fresh defaults. The result is false for a
// failed set-up as well as for a missed limit.
bool RunProfile(const char* profile_name, ml::Config (*profile)(), std::chrono::seconds idle) {
  constexpr int kMembers = 3;
  std::vector<Member> members(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    ml::Config c = profile();
    c.name = std::string("bench-") + std::to_string(i);
    c.bind_addr = "127.0.0.1";
    c.bind_port = 0;
    // The members need the same key to read each other's encrypted messages.
    c.secret_key = ml::Bytes(32, 7);
    c.delegate = members[i].delegate;
    c.events = members[i].watcher;
    auto m = ml::Memberlist::Create(c);
    if (!m) {
      std::fprintf(stderr, "create: %s\n", m.error().Text().c_str());
      return false;
    }
    members[i].m = std::move(*m);
  }
  // Members bind to port 0, so the port actually chosen is read back here for the others to join.
  std::string first = "127.0.0.1:" + std::to_string(members[0].m->GetConfig().bind_port);
  for (int i = 1; i < kMembers; ++i) {
    if (auto j = members[i].m->Join({first}); !j) {
      std::fprintf(stderr, "join: %s\n", j.error().Text().c_str());
      return false;
    }
  }
  auto deadline = Clock::now() + 10s;
  // Members 1 and 2 contact only member 0 and may learn of each other later. This waits up to 10 s
  // until each one counts three members, to keep joining traffic out of the idle figure.
  while (Clock::now() < deadline) {
    bool all = true;
    for (auto& m : members) all = all && m.m->NumMembers() == kMembers;
    if (all) break;
    std::this_thread::sleep_for(10ms);  // a benchmark waiting for convergence, not a test
  }

  // Idle: nothing but the protocol's own probes, gossip and state exchanges.
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(idle);
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Process CPU is divided by wall time and by members: 0.15 s over 10 s with three members is
  // 0.5% each.
  double per_member_pct = 100.0 * cpu / wall / kMembers;

  // Metadata updates: member 0 changes its metadata several times; time until both others saw it.
  constexpr int kRounds = 5;
  double worst_ms = 0;
  double sum_ms = 0;
  for (int round = 0; round < kRounds; ++round) {
    ml::Bytes meta{'v', static_cast<uint8_t>('1' + round)};
    for (int i = 1; i < kMembers; ++i) members[i].watcher->Want(meta);
    members[0].delegate->SetMeta(meta);
    auto start = Clock::now();
    if (auto u = members[0].m->UpdateNode(0s); !u) {
      std::fprintf(stderr, "update: %s\n", u.error().Text().c_str());
      return false;
    }
    double round_ms = 0;
    for (int i = 1; i < kMembers; ++i) {
      // Both waits share one deadline, so a round takes about 5 s at most. A member that misses it
      // counts as 5000 ms, which fails the limit. The slower member decides the round: 40 ms and
      // 65 ms give 65 ms.
      auto seen = members[i].watcher->WaitSeen(start + 5s);
      double ms = seen ? std::chrono::duration<double, std::milli>(*seen - start).count() : 5000;
      round_ms = std::max(round_ms, ms);
    }
    worst_ms = std::max(worst_ms, round_ms);
    sum_ms += round_ms;
  }

  bool cpu_ok = per_member_pct < 1.0;
  bool update_ok = worst_ms < 1000.0;
  std::printf(
      "%-6s idle CPU per member: %.3f%% of one core (%.3f s CPU for %d members in %.1f s) %s\n",
      profile_name, per_member_pct, cpu, kMembers, wall, cpu_ok ? "OK" : "OVER 1%");
  std::printf(
      "%-6s metadata update reaches every member: mean %.1f ms, worst %.1f ms over %d rounds %s\n",
      profile_name, sum_ms / kRounds, worst_ms, kRounds, update_ok ? "OK" : "OVER 1 s");
  for (auto& m : members) (void)m.m->Shutdown();
  return cpu_ok && update_ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds idle = 10s;
  if (argc > 1) idle = std::chrono::seconds(std::stoi(argv[1]));
  bool ok = RunProfile("LAN", ml::DefaultLANConfig, idle);
  // RunProfile stands to the left of &&, so the second profile runs even when the first has
  // failed.
  ok = RunProfile("Local", ml::DefaultLocalConfig, idle) && ok;
  return ok ? 0 : 1;
}
