/*
 * Connects the local standard streams to a running container over one bidirectional gRPC stream.
 * The container's state is asked first, to learn whether it has a terminal; then the stream is
 * opened and its first message names the container. A detached thread copies stdin to the stream
 * while the calling thread writes replies to stdout and stderr until the stream ends. The stream,
 * sender and saved terminal are shared pointers because the thread may outlast the call.
 */
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/stream_io.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/terminal.h"
#include "internal/pkg/iostream/detach.h"

namespace ow::cli::cmd::container {
namespace {

using AttachStream =
    grpc::ClientReaderWriterInterface<gen::ContainerAttachRequest, gen::ContainerAttachResponse>;
using AttachSender = Sender<AttachStream, gen::ContainerAttachRequest>;

// Ctrl-D, alone in one read, detaches.
constexpr char kDetachKeys[] = "\x04";

}  // namespace

Result<> runAttach(const std::string& id, bool no_stdin) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());

  gen::ContainerStateResponse state;
  {
    gen::ContainerStateRequest request;
    request.set_id(id);
    grpc::ClientContext ctx;
    if (auto s = (*agent)->ContainerState(&ctx, request, &state); !s.ok()) {
      return Fail(client::StatusError(s));
    }
  }
  // Raw mode and window sizes make sense only when both ends are terminals; piped input to a
  // container with a terminal is sent as plain bytes.
  const bool interactive = state.terminal() && IsTerminal(STDIN_FILENO);

  // The relay tasks outlive this function: they end with the process.
  auto ctx = std::make_shared<grpc::ClientContext>();
  // Ownership moves from the stub's unique_ptr to a shared one so that the input thread can hold
  // the stream too.
  std::shared_ptr<AttachStream> stream((*agent)->ContainerAttach(ctx.get()).release());
  auto sender = std::make_shared<AttachSender>(stream);
  {
    gen::ContainerAttachRequest first;
    first.set_id(id);
    first.set_stdin(!no_stdin);
    // A call that has already ended shows its cause at the first receive.
    sender->Send(first);
  }

  auto terminal = std::make_shared<SavedTerminal>();
  if (interactive) {
    StartResizeTask([ctx, sender](const gen::WindowSize& size) {
      gen::ContainerAttachRequest request;
      *request.mutable_ws() = size;
      sender->Send(request);
    });
    if (auto r = terminal->MakeRaw(STDIN_FILENO); !r) {
      return Fail("while setting terminal raw mode: " + r.error().Text());
    }
  }

  // `ctx` is not used in the body; capturing it keeps the client context alive as long as the
  // stream that depends on it.
  std::thread([ctx, stream, sender, terminal, no_stdin, interactive] {
    iostream::WriteFunc dst;
    if (no_stdin) {
      // Stdin is still read under no_stdin so that the detach key works; the bytes are reported as
      // written and dropped.
      dst = [](std::string_view data) -> Result<std::size_t> { return data.size(); };
    } else {
      dst = [sender](std::string_view data) -> Result<std::size_t> {
        gen::ContainerAttachRequest request;
        request.set_input(std::string(data));
        // A failed send means the call is over, so the error stops the copy loop.
        if (!sender->Send(request)) return Fail("EOF");
        return data.size();
      };
    }
    const iostream::ReadFunc src = [](char* buffer, std::size_t size) -> Result<std::size_t> {
      while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read interrupted by a signal, such as a window resize, is retried instead of ending
        // the input.
        if (errno != EINTR) return Fail("read: " + lib::gocompat::ErrnoText(errno));
      }
    };
    auto copied = iostream::CopyDetachable(dst, src, kDetachKeys);
    // The terminal's own mode first: in raw mode a newline does not return to the first
    // column, and the shell's prompt would start where the text ended.
    if (interactive) terminal->Restore();
    if (!copied && copied.error().Is(iostream::kDetachError)) {
      (void)WriteAll(STDOUT_FILENO, "Detached!\n");
      // Only a detach closes the sending side here; an ordinary end of stdin leaves it open and
      // output keeps arriving.
      sender->CloseSend();
    }
  }).detach();

  Result<> result;
  gen::ContainerAttachResponse reply;
  while (stream->Read(&reply)) {
    Result<> w;
    if (reply.has_output()) {
      w = WriteAll(STDOUT_FILENO, reply.output());
    } else if (reply.has_error()) {
      w = WriteAll(STDERR_FILENO, reply.error());
    }
    if (!w) {
      result = w;
      break;
    }
  }
  // Finish waits for the call's end, so it is used only once Read has run out; after a local write
  // error it could block on a server that is still sending.
  if (result) {
    const grpc::Status status = stream->Finish();
    // A cancelled call counts as a normal end.
    if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
      result = Fail(client::StatusError(status));
    }
  }
  // The server may end the stream while the input thread is still blocked in read, so the terminal
  // is put back on this path as well.
  terminal->Restore();
  return result;
}

}  // namespace ow::cli::cmd::container
