/*
 * Drives the kata-runtime program to create a container's virtual machine, run processes in it and
 * read back its state and statistics. Create and Exec share one path: given a console socket, they
 * first start a detached thread listening on a private socket, name that socket on the runtime's
 * command line, and wait for the thread to hand the received terminal on. Two pipes tie caller and
 * thread together, one showing that the thread has ended, the other calling it off. Statistics
 * arrive as JSON and are copied into the API response, where absent counters become zero.
 */
#include "internal/pkg/container/kata.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/socket/socket.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::container {
namespace {

namespace v1 = orbweave::api::v1;
using lib::gocompat::ErrnoText;

// How long a console forwarder waits for the runtime to connect, and how long a start
// waits for the forwarder to pass the terminal on.
constexpr int kForwardAcceptMs = 60000;
constexpr int kForwardWaitMs = 10000;

// Create uses this to get the bundle from the root filesystem's path: "/b/rootfs" gives "/b",
// "/rootfs" gives "/", and a bare "rootfs" gives ".".
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One message of the console-socket protocol: exactly one descriptor.
Result<UniqueFd> ReceiveFd(int conn) {
  auto passed = socket::ReceiveFds(conn);
  if (!passed) return Fail(std::move(passed.error()));
  // Checking both counts is what makes taking the first descriptor below valid: a message with no
  // descriptor, or with several, is refused.
  if (passed->control_messages != 1 || passed->fds.size() != 1) {
    return Fail("unexpected number of control messages: " +
                std::to_string(passed->control_messages));
  }
  return std::move(passed->fds[0]);
}

// Sends one descriptor with `name` as the ordinary payload. The payload must not be empty, since a
// stream socket carries control data only along with at least one byte. The kernel duplicates the
// descriptor, so the caller still owns `fd` afterwards.
Result<> SendFd(int conn, std::string_view name, int fd) {
  iovec iov{const_cast<char*>(name.data()), name.size()};
  // The macros treat this buffer as a cmsghdr, hence the alignment. CMSG_SPACE counts the trailing
  // padding and CMSG_LEN does not: on 64-bit Linux a 4-byte int takes 24 bytes of space but has a
  // length of 20.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, a peer that has already closed its end would raise SIGPIPE, which by
    // default ends the whole process; with it the call just fails with EPIPE.
    n = ::sendmsg(conn, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoText(errno));
  return {};
}

// A listener for the runtime's console socket that hands the terminal it receives on to
// the process's own console socket. It lives in a fresh 0700 directory, so only root can
// reach it.
struct ConsoleForwarder {
  std::string name;
  UniqueFd done;    // end of file once the task has ended
  UniqueFd cancel;  // closing it ends a task still waiting for the runtime
};

// Body of the forwarder's thread. It owns its three descriptors, and nobody joins it, so failures
// can only be logged. The inner lambda lets every early return fall through to the same cleanup at
// the end.
void ForwardTask(UniqueFd listener, UniqueFd cancel, UniqueFd done, std::string dir,
                 std::string name, std::string target) {
  logger::Logger log = logger::GetLogger();
  [&] {
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {cancel.Get(), POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(fds, 2, kForwardAcceptMs);
    } while (rc < 0 && errno == EINTR);
    // A waiting connection wins even if the cancel pipe closed at the same moment. Otherwise a
    // closed cancel pipe ends the task silently, because the caller gave up on purpose; a poll
    // error or 60 seconds without a connection is logged.
    if (rc <= 0 || (fds[0].revents & POLLIN) == 0) {
      if (rc >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
      log.Error("accept unix", logger::String("error", rc < 0 ? ErrnoText(errno) : "i/o timeout"));
      return;
    }
    UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      log.Error("accept unix", logger::String("error", ErrnoText(errno)));
      return;
    }
    // The cancel pipe is no longer watched from here on, so a runtime that connects but sends
    // nothing is bounded by this 10 second receive timeout instead.
    timeval tv{10, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto master = ReceiveFd(conn.Get());
    if (!master) {
      log.Error("recv fd", logger::Err(master.error()));
      return;
    }
    // O_NONBLOCK belongs to the open file description, which all duplicates share. Clearing it
    // here therefore also gives the process at the other end a blocking terminal.
    int flags = ::fcntl(master->Get(), F_GETFL);
    if (flags >= 0) ::fcntl(master->Get(), F_SETFL, flags & ~O_NONBLOCK);
    // The target is dialled only once a terminal is in hand, so a runtime that never connects
    // causes no connection to the process's socket.
    auto out = socket::Dial(target, std::chrono::seconds(10));
    if (!out) {
      log.Error("send fd", logger::Err(out.error()));
      return;
    }
    if (auto r = SendFd(out->Get(), "pts", master->Get()); !r) {
      log.Error("send fd", logger::Err(r.error()));
    }
  }();
  // The order matters: the socket file has to go before rmdir can remove the directory, and `done`
  // closes last, so whoever sees its end of file finds both already gone.
  listener.Reset();
  ::unlink(name.c_str());
  ::rmdir(dir.c_str());
  done.Reset();
}

// Returns once the socket is listening, so the runtime can connect even before the thread has been
// scheduled. The caller must keep the result for as long as the terminal is wanted: destroying it
// closes `cancel`.
Result<ConsoleForwarder> ForwardConsoleFd(const std::string& target) {
  char dir_template[] = "/tmp/ow-kata-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return Fail("mkdtemp: " + ErrnoText(errno));
  std::string dir = dir_template;
  std::string name = dir + "/console.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name has a fixed length of 32 characters, 33 bytes with the terminator, which fits
  // sun_path's 108 without a check.
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.Get(), 1) != 0) {
    // Saved first because unlink and rmdir may overwrite errno before the message is built.
    int err = errno;
    ::unlink(name.c_str());
    ::rmdir(dir.c_str());
    return Fail("listen unix " + name + ": " + ErrnoText(err));
  }
  int done[2], cancel[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  if (::pipe2(cancel, O_CLOEXEC) != 0) {
    ::close(done[0]);
    ::close(done[1]);
    return Fail("pipe: " + ErrnoText(errno));
  }
  // No byte is ever written to either pipe; closing an end is the signal. The caller keeps the
  // read end of `done` and the write end of `cancel`, and the thread gets the opposite ends.
  ConsoleForwarder forwarder{name, UniqueFd(done[0]), UniqueFd(cancel[1])};
  // The strings are captured by copy because the detached thread can outlive the caller's `target`
  // and this function's locals.
  auto task = StartDetached([listener = std::move(listener), cancel_r = UniqueFd(cancel[0]),
                             done_w = UniqueFd(done[1]), dir, name, target]() mutable {
    ForwardTask(std::move(listener), std::move(cancel_r), std::move(done_w), dir, name, target);
  });
  if (!task) {
    ::unlink(name.c_str());
    ::rmdir(dir.c_str());
    return Fail(Wrap("console forwarder", task.error()));
  }
  return forwarder;
}

// Waits until the forwarder has ended, `pidfd` (when given) has ended, or the time is up.
void WaitForwarder(const ConsoleForwarder& f, int pidfd) {
  // Closing the write end of `done` shows up as POLLHUP, which poll reports whether or not it was
  // asked for.
  pollfd fds[2] = {{f.done.Get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
  int rc;
  do {
    // With no pidfd only the first entry is passed. Running out of time is not reported: the
    // caller carries on, and a terminal that never came shows only in the thread's log.
    rc = ::poll(fds, pidfd >= 0 ? 2 : 1, kForwardWaitMs);
  } while (rc < 0 && errno == EINTR);
}

// For log lines only: nothing is quoted, so {"a", "b c"} and {"a", "b", "c"} both read "a b c".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A missing or null field counts as 0, as does any field of a non-object. A negative number, a
// fraction or a string throws, and ConvertKataStats turns that into an error.
uint64_t U64(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // A value of another type is a decoding failure, as for any typed record.
  if (!it->is_number_unsigned())
    throw nlohmann::json::type_error::create(
        302, std::string("value of \"") + key + "\" is not an unsigned number", nullptr);
  return it->get<uint64_t>();
}

// Never returns null, so lookups can be chained through absent levels. The result refers either
// into `j` or to the static empty object, so it stays valid for as long as the parsed document
// does.
const nlohmann::json& Member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? kEmpty : *it;
}

void ConvertMemory(const nlohmann::json& j, v1::MemoryData* out) {
  out->set_usage(U64(j, "usage"));
  out->set_max_usage(U64(j, "max"));
  out->set_failcnt(U64(j, "failcnt"));
  out->set_limit(U64(j, "limit"));
}

void ConvertBlkio(const nlohmann::json& list,
                  google::protobuf::RepeatedPtrField<v1::BlkioStatEntry>* out) {
  // An absent list arrives here as Member's empty object and adds no entries.
  if (!list.is_array()) return;
  for (const auto& e : list) {
    v1::BlkioStatEntry* entry = out->Add();
    entry->set_major(U64(e, "major"));
    entry->set_minor(U64(e, "minor"));
    // Unlike U64, value() throws when the entry is not an object, so a stray number in the list
    // fails the decoding instead of adding an entry of zeros.
    entry->set_op(e.value("op", ""));
    entry->set_value(U64(e, "value"));
  }
}

}  // namespace

void AddKataAnnotations(specs::Spec& spec) {
  // Used when the specification sets no CPU or memory resources: one vCPU and 1024 MiB.
  std::string vcpus = "1";
  std::string memory = "1024";
  if (spec.linux && spec.linux->resources) {
    const auto& res = *spec.linux->resources;
    if (res.cpu) {
      // The number of comma-separated entries of the CPU set.
      size_t entries = 1;
      // Starting from one, each comma adds an entry: "0,1,2,3" has three commas and gives 4, and
      // an empty set gives 1.
      for (char c : res.cpu->cpus) entries += c == ',' ? 1 : 0;
      vcpus = std::to_string(entries);
    }
    // Bytes to MiB, rounded down: 2147483648 >> 20 is 2048.
    if (res.memory && res.memory->limit) memory = std::to_string(*res.memory->limit >> 20);
  }
  // Assignment replaces any value the specification already had under these keys.
  spec.annotations[std::string(kKataSharedFS)] = "virtio-9p";
  spec.annotations[std::string(kKataSandboxCgroupOnly)] = "true";
  spec.annotations[std::string(kKataDisableGuestSeccomp)] = "false";
  spec.annotations[std::string(kKataDefaultVCPUs)] = vcpus;
  spec.annotations[std::string(kKataDefaultMemory)] = memory;
}

// On failure `stats` may already be partly filled, since fields are set as they are read; callers
// should use it only on success.
Result<> ConvertKataStats(std::string_view text, v1::ContainerStatResponse& stats) {
  nlohmann::json event;
  try {
    // The stream operator stops after one JSON value and ignores what follows, where json::parse
    // would reject trailing text. Empty input is a parse error.
    std::istringstream in{std::string(text)};
    in >> event;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("while decoding kata container stats: ") + e.what());
  }
  try {
    const auto& data = Member(event, "data");
    const auto& cpu = Member(Member(data, "cpu"), "usage");
    // The mutable_ accessors create the sub-messages even when the JSON lacks the section, so the
    // response then carries zeros instead of an unset message.
    v1::CpuUsage* usage = stats.mutable_cpu_stats()->mutable_cpu_usage();
    usage->set_total_usage(U64(cpu, "total"));
    if (auto it = cpu.find("percpu"); it != cpu.end() && it->is_array()) {
      for (const auto& v : *it) usage->add_per_cpu_usage(v.get<uint64_t>());
    }
    usage->set_usage_kernel_mode(U64(cpu, "kernel"));
    usage->set_usage_user_mode(U64(cpu, "user"));

    const auto& memory = Member(data, "memory");
    v1::MemoryStats* mem = stats.mutable_memory_stats();
    mem->set_cache(U64(memory, "cache"));
    ConvertMemory(Member(memory, "usage"), mem->mutable_usage());
    ConvertMemory(Member(memory, "swap"), mem->mutable_swap_usage());
    ConvertMemory(Member(memory, "kernel"), mem->mutable_kernel_usage());
    ConvertMemory(Member(memory, "kernelTCP"), mem->mutable_kernel_tcp_usage());
    // Here get() is used directly, so a null value is a decoding failure, not the 0 that U64 would
    // give.
    for (const auto& [k, v] : Member(memory, "raw").items()) {
      (*mem->mutable_stats())[k] = v.get<uint64_t>();
    }

    const auto& pids = Member(data, "pids");
    stats.mutable_pids_stats()->set_current(U64(pids, "current"));
    stats.mutable_pids_stats()->set_limit(U64(pids, "limit"));

    const auto& blkio = Member(data, "blkio");
    v1::BlkioStats* b = stats.mutable_blkio_stats();
    // The JSON keys and the response's field names do not always match letter for letter:
    // "ioQueueRecursive" fills io_queued_recursive. A mistyped key would give an empty list
    // without any error.
    ConvertBlkio(Member(blkio, "ioServiceBytesRecursive"), b->mutable_io_service_bytes_recursive());
    ConvertBlkio(Member(blkio, "ioServicedRecursive"), b->mutable_io_serviced_recursive());
    ConvertBlkio(Member(blkio, "ioQueueRecursive"), b->mutable_io_queued_recursive());
    ConvertBlkio(Member(blkio, "ioServiceTimeRecursive"), b->mutable_io_service_time_recursive());
    ConvertBlkio(Member(blkio, "ioWaitTimeRecursive"), b->mutable_io_wait_time_recursive());
    ConvertBlkio(Member(blkio, "ioMergedRecursive"), b->mutable_io_merged_recursive());
    ConvertBlkio(Member(blkio, "ioTimeRecursive"), b->mutable_io_time_recursive());
    ConvertBlkio(Member(blkio, "sectorsRecursive"), b->mutable_io_sectors_recursive());

    // Keyed by page size as the runtime spells it, such as "2MB".
    for (const auto& [size, h] : Member(data, "hugetlb").items()) {
      v1::HugetlbStats& out = (*stats.mutable_hugetlb_stats())[size];
      out.set_usage(U64(h, "usage"));
      out.set_max_usage(U64(h, "max"));
      out.set_failcnt(U64(h, "failcnt"));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("while decoding kata container stats: ") + e.what());
  }
  return {};
}

Result<std::unique_ptr<KataContainer>> KataContainer::New(std::string id, bool systemd_cgroup,
                                                          const std::string& search_path) {
  if (auto r = lib::ocirt::KataCheckOnce(search_path); !r) {
    return Fail(Wrap("the system is not capable to run kata containers", r.error()));
  }
  auto kata = lib::ocirt::Kata::Find(systemd_cgroup, search_path);
  if (!kata) return Fail(Wrap("the system is not capable to run kata containers", kata.error()));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<KataContainer>(new KataContainer(std::move(id), std::move(*kata)));
}

// The forwarder must exist before the arguments are built, as they carry its socket name. `*made`
// is set only after a successful "create", and stays set if a later step fails, which tells the
// caller that there is a machine to delete.
Result<lib::ocirt::OwnedChild> KataContainer::Create(const specs::Spec& spec,
                                                     const std::string& bundle_hint,
                                                     lib::ocirt::Stdio stdio,
                                                     const std::string& console_socket,
                                                     bool* made) {
  const std::string bundle =
      spec.root && !spec.root->path.empty() ? Dir(spec.root->path) : bundle_hint;
  std::optional<ConsoleForwarder> forwarder;
  if (!console_socket.empty()) {
    auto f = ForwardConsoleFd(console_socket);
    if (!f) return Fail(f.error());
    forwarder = std::move(*f);
  }
  // An empty name means no console socket, and the option is then left out of the command line.
  auto args = kata_.CreateArgs(id_, bundle, forwarder ? forwarder->name : "");
  logger::Debug("Kata runtime execution", logger::String("args", Join(args)));
  auto created = [&]() -> Result<> {
    auto command = kata_.StartAttached(args, stdio);
    if (!command) return Fail(Wrap("kata runtime error", command.error()));
    auto [ctx, cancel] = Context::Background()->WithTimeout(kata_.call_timeout);
    auto status = command->Wait(*ctx);
    cancel();
    if (!status) return Fail(status.error());
    // Tested before the status, because a command killed at the timeout would otherwise be
    // reported by its signal instead of as timed out.
    if (command->Killed()) return Fail("kata-runtime create: timed out");
    if (!status->Success()) return Fail(status->Text());
    // Once "create" ran the machine exists, and only "delete" removes it.
    *made = true;
    return {};
  }();
  logger::Debug("kata container started", logger::String("id", id_));
  // Returning destroys the forwarder, and its closing `cancel` pipe ends a thread that is still
  // waiting for a connection.
  if (!created) return Fail(created.error());
  // The "create" command has already exited, so there is no process to watch and only the
  // forwarder's end or the time limit counts.
  if (forwarder) WaitForwarder(*forwarder, -1);
  // The command's own pid is not the init process's; that one is known only to the runtime, so it
  // is asked for it.
  auto state = kata_.State(id_);
  if (!state) return Fail(state.error());
  if (state->pid <= 0) return Fail("kata container " + id_ + " has no init process");
  // The runtime's init process is re-parented to the agent, its subreaper.
  return lib::ocirt::OwnedChild::Adopt(state->pid);
}

// Does not wait for the process: the returned command keeps running as long as the process does,
// and its exit status is the process's.
Result<ExecChild> KataContainer::Exec(const specs::Process& process, lib::ocirt::Stdio stdio,
                                      const std::string& console_socket) {
  std::optional<ConsoleForwarder> forwarder;
  if (!console_socket.empty()) {
    auto f = ForwardConsoleFd(console_socket);
    if (!f) return Fail(f.error());
    forwarder = std::move(*f);
  }
  auto args = lib::ocirt::Kata::ExecArgs(id_, process.args, forwarder ? forwarder->name : "");
  // The process's own arguments may carry secrets: only their number is logged.
  std::vector<std::string> shown(args.begin(), args.end() - static_cast<long>(process.args.size()));
  logger::Debug("Kata runtime execution", logger::String("args", Join(shown)),
                logger::Int("process_args", static_cast<int64_t>(process.args.size())));
  auto command = kata_.StartAttached(args, stdio);
  logger::Debug("kata container started", logger::String("id", id_));
  if (!command) return Fail(Wrap("kata runtime error", command.error()));
  // Watching the command as well means a process that fails before sending a terminal does not
  // hold the caller for the full ten seconds.
  if (forwarder) WaitForwarder(*forwarder, command->PidFd());
  return ExecChild(std::move(*command));
}

Result<RuntimeState> KataContainer::State() {
  auto state = kata_.State(id_);
  if (!state) return Fail(state.error());
  // Checked before the conversion, so StatusFromText sees only these three texts.
  if (state->status == "created" || state->status == "running" || state->status == "stopped") {
    return RuntimeState{StatusFromText(state->status), state->pid, state->bundle};
  }
  return Fail("unknown status");
}

ProcessExit KataContainer::InitExit(const ExitStatus& status) const {
  ProcessExit exit = ExitFromStatus(status);
  // Only the code is replaced; the description still names the signal, as in -1 with "signal:
  // terminated".
  if (status.signal != 0) exit.code = -1;
  return exit;
}

Result<> KataContainer::Stats(v1::ContainerStatResponse& stats) {
  auto out = kata_.Stats(id_);
  if (!out) return Fail(out.error());
  return ConvertKataStats(*out, stats);
}

}  // namespace ow::container
