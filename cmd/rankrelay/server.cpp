// The relay server: joins the job's gossip group, announces the first rank, starts the MPI
// launcher once every host is there, forwards the remote-shell agent's requests to the rank they
// name and runs the commands forwarded to it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <thread>
#include <variant>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/mpi/member.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/base/process.h"
#include "lib/base/thread.h"
#include "lib/gocompat/gocompat.h"

namespace ow::rankrelay {

namespace {

using ResultChan = mpi::Chan<Result<>>;
using SignalChan = mpi::Chan<int>;
namespace ml = lib::memberlist;

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// SIGINT and SIGTERM are blocked in every thread (they are blocked before the first one starts)
// and taken here.
void WatchSignals(sigset_t set, std::shared_ptr<SignalChan> signals) {
  std::thread([set, signals] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) signals->Send(sig);
    }
  }).detach();
}

void RunCommand(std::vector<std::string> words, std::shared_ptr<ResultChan> results) {
  auto task = TryStartThread([words = std::move(words), results] {
    Command command;
    command.path = "/bin/sh";
    command.argv = {"/bin/sh", "-c", Join(words, " ")};
    command.env = InheritedEnvironment();
    command.in = Stdio::Fd(0);
    command.out = Stdio::Fd(1);
    command.err = Stdio::Fd(2);
    Result<> result;
    if (auto process = Process::Start(command); !process) {
      result = std::unexpected(std::move(process.error()));
    } else if (auto status = process->Wait(*Context::Background()); !status) {
      result = std::unexpected(std::move(status.error()));
    } else if (!status->Success()) {
      result = Fail(status->Text());
    }
    results->Send(std::move(result));
  });
  if (!task) {
    LogLine("forwarded command refused: " + task.error().Text());
    return;
  }
  task->detach();
}

// What the first rank waits for: the launcher starts with every host live in the group, and
// each member still to come adds a join.
std::string Waiting(std::uint64_t joins, std::size_t live, std::uint32_t total) {
  std::string line = std::to_string(joins) + " joins counted, " + std::to_string(live) + " of " +
                     std::to_string(total) + " members live, ";
  if (live >= total) return line + "waiting for the next";
  return line + "waiting for " + std::to_string(total - live) + " more";
}

// The launcher's hosts: this relay, then the other live members in the order they joined, no
// more than `total` of them (members joining at once may make the group larger).
std::vector<ml::Node> HostsInJoinOrder(ml::Memberlist& list,
                                       const std::vector<std::string>& join_order,
                                       std::uint32_t total) {
  const ml::Node self = list.LocalNode();
  const std::vector<ml::Node> live = list.Members();
  std::vector<ml::Node> hosts{self};
  for (const std::string& name : join_order) {
    if (hosts.size() >= total) break;
    if (name == self.name) continue;
    auto it =
        std::find_if(live.begin(), live.end(), [&](const ml::Node& m) { return m.name == name; });
    if (it != live.end()) hosts.push_back(*it);
  }
  return hosts;
}

Result<> Announce(ml::Memberlist& list, const std::string& key) {
  auto split = ml::SplitHostPort(list.LocalNode().Address());
  if (!split) return std::unexpected(std::move(split.error()));
  auto text = util::encoding::EncodeRecordBase64(mpi::Rank0{split->second, key});
  if (!text) return std::unexpected(std::move(text.error()));
  std::string line = std::string(kMarker) + *text + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Fail("write /dev/stdout: " + lib::gocompat::ErrnoText(errno));
  }
  return {};
}

}  // namespace

Result<> StartServer(mpi::Environment& env, const std::vector<std::string>& args) {
  // Before any thread: every thread the relay starts inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    return Fail("while getting hostname: " + lib::gocompat::ErrnoText(errno));
  }
  const bool rank0 = env.IsRank0();
  auto results = std::make_shared<ResultChan>(1);
  if (rank0) {
    auto key = GetRandomKey();
    if (!key) return std::unexpected(std::move(key.error()));
    env.GossipKey = *key;
  } else if (env.GossipKey.empty()) {
    return Fail("no gossip key provided");
  }
  std::vector<mpi::MemberOption> options;
  if (!env.ListenAddr.empty()) options.push_back(mpi::WithBindAddress(env.ListenAddr));
  options.push_back(mpi::WithSecretKey({env.GossipKey.begin(), env.GossipKey.end()}));
  auto created = mpi::NewMember(host, env.JoinHostPort, options);
  if (!created) return std::unexpected(std::move(created.error()));
  // Never destroyed: after the loop the process ends with the gossip library still running.
  mpi::Member& member = *created->release();
  if (rank0) {
    if (auto ok = Announce(member.List(), env.GossipKey); !ok) return ok;
  }
  auto requests = HandleRshWrapperClients();
  if (!requests) return std::unexpected(std::move(requests.error()));
  auto signals = std::make_shared<SignalChan>(1);
  WatchSignals(stop_signals, signals);

  mpi::EventChan& events = member.Events();
  RequestChan& local = **requests;
  std::uint64_t joins = 0;
  std::vector<std::string> join_order;  // member names, the latest join of each last
  bool launched = false;
  unsigned turn = 0;
  for (;;) {
    std::variant<std::monostate, mpi::MemberEvent, Request, Result<>, int> next;
    mpi::Select(
        [&] {
          return events.ReadyLocked() || local.ReadyLocked() || results->ReadyLocked() ||
                 signals->ReadyLocked();
        },
        [&] {
          // Whichever is ready, starting from a different queue each round.
          for (unsigned i = 0; i < 4 && next.index() == 0; ++i) {
            switch ((turn + i) % 4) {
              case 0:
                if (auto e = events.TakeLocked()) next = std::move(*e);
                break;
              case 1:
                if (auto r = local.TakeLocked()) next.emplace<Request>(std::move(*r));
                break;
              case 2:
                if (auto r = results->TakeLocked()) next.emplace<Result<>>(std::move(*r));
                break;
              case 3:
                if (auto s = signals->TakeLocked()) next = *s;
                break;
            }
          }
          ++turn;
        });

    if (auto* e = std::get_if<mpi::MemberEvent>(&next)) {
      switch (e->type) {
        case mpi::EventJoin: {
          ++joins;
          std::erase(join_order, e->node.name);
          join_order.push_back(e->node.name);
          if (!rank0 || launched || joins < env.TotalHosts) break;
          // Only live members go into the host list, and only with all of them there.
          std::vector<ml::Node> members =
              HostsInJoinOrder(member.List(), join_order, env.TotalHosts);
          if (members.size() < env.TotalHosts) {
            // A member left on the way: the count is reached, the group is not.
            LogLine(Waiting(joins, members.size(), env.TotalHosts));
            break;
          }
          std::vector<std::string> hosts;
          for (const ml::Node& m : members) {
            hosts.push_back(m.AddrString() + ":" + std::to_string(env.Slots));
          }
          std::vector<std::string> launch = args;
          if (launch.empty()) launch.emplace_back();
          launch[0] = Join(hosts, ",");
          Launcher launcher = ChooseLauncher(env.MpiImplementation);
          launched = true;
          auto task = TryStartThread([&env, launcher, launch = std::move(launch), results] {
            results->Send(launcher(env, launch));
          });
          if (!task) return Fail(Wrap("while starting the launcher", task.error()));
          task->detach();
          break;
        }
        case mpi::EventMessage: {
          if (rank0) break;
          std::vector<std::string> words;
          if (auto ok = util::encoding::DecodeRecord(e->message, words); !ok) {
            return Fail(Wrap("while getting rsh argument", ok.error()));
          }
          RunCommand(std::move(words), results);
          break;
        }
        case mpi::EventLeave: {
          // The count keeps the member that left, so the launcher now waits for further
          // members: the log says so, where the first rank would otherwise wait without a word.
          if (!rank0 || launched) break;
          LogLine("member " + e->node.name + " (" + e->node.AddrString() +
                  ") left before the group was complete: " +
                  Waiting(joins, member.List().Members().size(), env.TotalHosts));
          break;
        }
        case mpi::EventError:
          return Fail(Wrap("server failure", e->error));
        default:
          break;
      }
    } else if (auto* r = std::get_if<Request>(&next)) {
      if (!r->has_value() || (*r)->empty()) return Fail("rsh nil arguments returned");
      const std::vector<std::string>& request = **r;
      for (const ml::Node& m : member.List().Members()) {
        if (m.AddrString() != request[0] && m.name != request[0]) continue;
        std::vector<std::string> words(request.begin() + 1, request.end());
        auto bytes = util::encoding::EncodeRecord(words);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto ok = member.List().SendReliable(m, *bytes); !ok) return ok;
        break;
      }
    } else if (auto* result = std::get_if<Result<>>(&next)) {
      return *result;
    } else if (std::holds_alternative<int>(next)) {
      return {};
    }
  }
}

}  // namespace ow::rankrelay
