// The relay server: joins the job's gossip group, announces the first rank, starts the MPI
// launcher once every host is there, forwards the remote-shell agent's requests to the rank they
// name and runs the commands forwarded to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <variant>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/mpi/member.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/base/process.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::rankrelay {

namespace {

using ResultChan = mpi::Chan<Result<>>;
using SignalChan = mpi::Chan<int>;
using RecheckChan = mpi::Chan<int>;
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
Result<> WatchSignals(sigset_t set, std::shared_ptr<SignalChan> signals) {
  auto started = StartDetached([set, signals] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) signals->Send(sig);
    }
  });
  if (!started) return Fail(Wrap("while watching for signals", started.error()));
  return {};
}

void RunCommand(std::vector<std::string> words, std::shared_ptr<ResultChan> results) {
  StartDetached(
      [words = std::move(words), results] {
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
      },
      [](const Error& why) { LogLine("forwarded command refused: " + why.Text()); });
}

// Whether `node` is still a member of the group (alive or suspected, not yet found dead or gone).
bool IsMember(ml::Memberlist& list, const ml::Node& node) {
  for (const ml::Node& m : list.Members()) {
    if (m.name == node.name && m.addr == node.addr && m.port == node.port) return true;
  }
  return false;
}

// Sends a request's command words to `to` until they are delivered or the group has found `to`
// failed: a member whose stream port is slow or crowded is still part of the job, and the daemon
// its request starts is one the launcher waits for. Only then does the last failure end the loop.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

void Forward(ml::Memberlist& list, ml::Node to, std::vector<std::uint8_t> bytes,
             std::shared_ptr<ResultChan> results) {
  const std::string name = to.name;
  StartDetached(
      [&list, to = std::move(to), bytes = std::move(bytes), results] {
        std::chrono::milliseconds pause = kFirstPause;
        for (int attempt = 1;; ++attempt) {
          auto sent = list.SendReliable(to, bytes);
          if (sent) {
            if (attempt > 1) {
              LogLine("forward to " + to.name + " (" + to.AddrString() + ") delivered at attempt " +
                      std::to_string(attempt));
            }
            return;
          }
          if (!IsMember(list, to)) {
            results->Send(std::move(sent));
            return;
          }
          if (attempt == 1) {
            LogLine("forward to " + to.name + " (" + to.AddrString() +
                    ") failed, retrying while it is a member: " + sent.error().Text());
          }
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, kLongestPause);
        }
      },
      [&](const Error& why) { LogLine("forward to " + name + " refused: " + why.Text()); });
}

// Which of `nodes` take a connection on their gossip port within `timeout`. A relay that has
// ended (a joiner that gave up on its join) has no port, though the group lists it as a member
// until its probes fail; a connection made is closed at once, without a byte.
std::vector<bool> Reachable(const std::vector<ml::Node>& nodes, std::chrono::milliseconds timeout) {
  constexpr std::size_t kAtOnce = 128;  // descriptors held at once
  std::vector<bool> reachable(nodes.size(), false);
  for (std::size_t first = 0; first < nodes.size(); first += kAtOnce) {
    const std::size_t end = std::min(nodes.size(), first + kAtOnce);
    std::vector<UniqueFd> fds(end - first);
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = first; i < end; ++i) {
      auto to = ml::MakeSockAddr(nodes[i].addr, nodes[i].port, AF_UNSPEC);
      if (!to) continue;
      UniqueFd fd(::socket(to->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) continue;
      if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to->ss), to->len) == 0) {
        reachable[i] = true;
        continue;
      }
      if (errno != EINPROGRESS) continue;
      waiting.push_back({fd.Get(), POLLOUT, 0});
      which.push_back(i);
      fds[i - first] = std::move(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t left = waiting.size();
    while (left > 0) {
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ms.count() <= 0) break;
      const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(ms.count()));
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        reachable[which[k]] = err == 0 && (waiting[k].revents & POLLOUT) != 0;
        waiting[k].fd = -1;  // poll skips it from now on
        --left;
      }
    }
  }
  return reachable;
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
// more than `total` of them (members joining at once may make the group larger). A member the
// group still lists but whose relay no longer takes a connection is left out, and counted in
// `unreachable`.
std::vector<ml::Node> HostsInJoinOrder(ml::Memberlist& list,
                                       const std::vector<std::string>& join_order,
                                       std::uint32_t total, std::vector<ml::Node>& unreachable) {
  const ml::Node self = list.LocalNode();
  const std::vector<ml::Node> live = list.Members();
  std::vector<ml::Node> others;
  for (const std::string& name : join_order) {
    if (name == self.name) continue;
    auto it =
        std::find_if(live.begin(), live.end(), [&](const ml::Node& m) { return m.name == name; });
    if (it != live.end()) others.push_back(*it);
  }
  // The group's stream timeout: a relay that is there answers a connection at once.
  const std::vector<bool> up = Reachable(others, std::chrono::seconds(1));
  std::vector<ml::Node> hosts{self};
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (!up[i]) {
      unreachable.push_back(others[i]);
    } else if (hosts.size() < total) {
      hosts.push_back(others[i]);
    }
  }
  return hosts;
}

// Asks the loop to count again in a while: a member that did not answer may answer then, and a
// member that has ended is found dead by then. False when no task could wait for it: then the
// next join counts again.
bool RecheckLater(std::shared_ptr<RecheckChan> recheck) {
  return StartDetached(
      [recheck] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        recheck->Send(0);
      },
      [](const Error& why) {
        LogLine("the group is counted again at the next join: " + why.Text());
      });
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
  if (auto ok = WatchSignals(stop_signals, signals); !ok) return ok;

  mpi::EventChan& events = member.Events();
  RequestChan& local = **requests;
  std::uint64_t joins = 0;
  std::vector<std::string> join_order;  // member names, the latest join of each last
  bool launched = false;
  auto recheck = std::make_shared<RecheckChan>(1);
  bool recheck_pending = false;
  // With the count reached: the launcher starts once as many members as there are hosts are
  // live and their relays answer.
  auto try_launch = [&]() -> Result<> {
    std::vector<ml::Node> unreachable;
    std::vector<ml::Node> members =
        HostsInJoinOrder(member.List(), join_order, env.TotalHosts, unreachable);
    for (const ml::Node& m : unreachable) {
      LogLine("member " + m.name + " (" + m.AddrString() +
              ") does not answer on its gossip port: not counted");
    }
    if (members.size() < env.TotalHosts) {
      // A member left on the way: the count is reached, the group is not.
      LogLine(Waiting(joins, members.size(), env.TotalHosts));
      if (!unreachable.empty() && !recheck_pending) recheck_pending = RecheckLater(recheck);
      return {};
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
    auto started = StartDetached([&env, launcher, launch = std::move(launch), results] {
      results->Send(launcher(env, launch));
    });
    if (!started) return Fail(Wrap("while starting the launcher", started.error()));
    return {};
  };
  unsigned turn = 0;
  for (;;) {
    std::variant<std::monostate, mpi::MemberEvent, Request, Result<>, int, bool> next;
    mpi::Select(
        [&] {
          return events.ReadyLocked() || local.ReadyLocked() || results->ReadyLocked() ||
                 signals->ReadyLocked() || recheck->ReadyLocked();
        },
        [&] {
          // Whichever is ready, starting from a different queue each round.
          for (unsigned i = 0; i < 5 && next.index() == 0; ++i) {
            switch ((turn + i) % 5) {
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
              case 4:
                if (recheck->TakeLocked()) next = true;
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
          if (auto ok = try_launch(); !ok) return ok;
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
        Forward(member.List(), m, std::move(*bytes), results);
        break;
      }
    } else if (auto* result = std::get_if<Result<>>(&next)) {
      return *result;
    } else if (std::holds_alternative<int>(next)) {
      return {};
    } else if (std::holds_alternative<bool>(next)) {
      recheck_pending = false;
      if (rank0 && !launched && joins >= env.TotalHosts) {
        if (auto ok = try_launch(); !ok) return ok;
      }
    }
  }
}

}  // namespace ow::rankrelay
