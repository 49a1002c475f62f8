#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/stream_io.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/terminal.h"

namespace ow::cli::cmd::container {
namespace {

using ExecStream =
    grpc::ClientReaderWriterInterface<gen::ContainerExecRequest, gen::ContainerExecResponse>;
using ExecSender = Sender<ExecStream, gen::ContainerExecRequest>;

constexpr std::size_t kInputChunk = 1024;

// Leaves with the remote command's exit code: the terminal put back, a pending error written.
[[noreturn]] void Leave(SavedTerminal& terminal, const Result<>& pending, int exit_code) {
  terminal.Restore();
  if (!pending) {
    (void)WriteAll(STDERR_FILENO, "exec error: " + pending.error().Text() + "\n");
  }
  std::fflush(nullptr);
  ::_exit(exit_code);
}

}  // namespace

Result<> runExec(const std::string& id, bool tty, const std::vector<std::string>& args) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  if (tty && !IsTerminal(STDIN_FILENO)) return Fail("must be called from a terminal");

  auto ctx = std::make_shared<grpc::ClientContext>();
  std::shared_ptr<ExecStream> stream((*agent)->ContainerExec(ctx.get()).release());
  auto sender = std::make_shared<ExecSender>(stream);
  {
    gen::ContainerExecRequest first;
    first.set_id(id);
    first.set_command(args.front());
    for (std::size_t i = 1; i < args.size(); ++i) first.add_arguments(args[i]);
    first.set_terminal(tty);
    // A call that has already ended shows its cause at the first receive.
    sender->Send(first);
  }

  SavedTerminal terminal;
  int exit_code = -1;
  if (tty) {
    StartResizeTask([ctx, sender](const gen::WindowSize& size) {
      gen::ContainerExecRequest request;
      *request.mutable_ws() = size;
      sender->Send(request);
    });
    if (auto r = terminal.MakeRaw(STDIN_FILENO); !r) {
      Leave(terminal, Fail("while setting terminal raw mode: " + r.error().Text()), exit_code);
    }
  }

  // At end of input the sending side stays open: closing it tells the agent the client has
  // gone, and the agent then kills the command.
  std::thread([ctx, stream, sender] {
    char buffer[kInputChunk];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        (void)WriteAll(STDERR_FILENO,
                       "Terminal Read Error: read /dev/stdin: " + lib::gocompat::ErrnoText(errno));
        return;
      }
      gen::ContainerExecRequest request;
      request.set_input(std::string(buffer, static_cast<std::size_t>(n)));
      sender->Send(request);
    }
  }).detach();

  Result<> pending;
  bool replied = false;
  gen::ContainerExecResponse reply;
  while (stream->Read(&reply)) {
    replied = true;
    switch (reply.stream_case()) {
      case gen::ContainerExecResponse::kOutput:
        pending = WriteAll(STDOUT_FILENO, reply.output());
        break;
      case gen::ContainerExecResponse::kError:
        pending = WriteAll(STDERR_FILENO, reply.error());
        break;
      case gen::ContainerExecResponse::kExitCode:
        exit_code = reply.exit_code();
        break;
      default:
        break;
    }
    if (!pending) Leave(terminal, pending, exit_code);
  }
  const grpc::Status status = stream->Finish();
  if (!replied && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // The stream never opened (no agent to talk to): a failure like any other command's.
    terminal.Restore();
    return Fail(client::StatusError(status));
  }
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    pending = Fail(client::StatusError(status));
  }
  Leave(terminal, pending, exit_code);
}

}  // namespace ow::cli::cmd::container
