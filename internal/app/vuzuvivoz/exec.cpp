// ContainerExec and ContainerAttach: a client joined to a process in a container through the
// process's stream relay.
#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/logger/logger.h"

namespace ow::vuzuvivoz {

namespace specs = lib::ocirt::specs;

namespace {

constexpr std::string_view kNoStreamHandler =
    "no I/O stream handler attached to this container process";

std::string JoinCommand(const gen::ContainerExecRequest& request) {
  std::string text = request.command();
  for (const auto& a : request.arguments()) text += " " + a;
  return text;
}

}  // namespace

Result<void> Streams::ContainerExec(
    api::ServerBidiStream<gen::ContainerExecResponse, gen::ContainerExecRequest>& stream) {
  using Stream = api::ServerBidiStream<gen::ContainerExecResponse, gen::ContainerExecRequest>;
  const ContextPtr ctx = stream.Context();
  logger::Logger log = logger::GetLogger(*ctx);
  auto first = stream.Recv();
  if (!first) return Fail(std::move(first.error()));
  const gen::ContainerExecRequest& request = *first;
  const std::string& id = request.id();
  if (id.empty()) return Fail("id parameter is required");
  auto c = factory_->LoadContainer(id);
  if (!c) return Fail(std::move(c.error()));
  auto status = runtimeStatus(**c);
  if (!status) return Fail(std::move(status.error()));
  if (*status != container::RuntimeStatus::kRunning) {
    return Fail("container " + id + " is not running (" +
                std::string(container::StatusText(*status)) + ")");
  }
  if (request.command().empty()) return Fail("command parameter is required");
  if (process_manager_->GetContainerPid(id) == 0 || !(*c)->Spec().process) {
    return Fail("no init container process running");
  }

  // The init process's settings, with the command in place of its own.
  specs::Process process = *(*c)->Spec().process;
  process.args.clear();
  process.args.push_back(request.command());
  for (const auto& a : request.arguments()) process.args.push_back(a);
  process.terminal = request.terminal();
  process.console_size.reset();

  auto made = iostream::StreamHandler::New(request.terminal()
                                               ? iostream::NewTerminalHandlerType((*c)->Bundle())
                                               : iostream::NewPipeHandlerType());
  if (!made) return Fail(std::move(made.error()));
  std::shared_ptr<iostream::StreamHandler> relay = std::move(*made);

  auto gate = std::make_shared<SendGate<Stream>>(stream);
  using Writer = MessageWriter<Stream, gen::ContainerExecResponse>;
  auto output = std::make_shared<Writer>(gate, [](std::string_view d) {
    gen::ContainerExecResponse m;
    m.set_output(std::string(d));
    return m;
  });
  std::shared_ptr<iostream::Writer> error;
  if (!request.terminal()) {
    error = std::make_shared<Writer>(gate, [](std::string_view d) {
      gen::ContainerExecResponse m;
      m.set_error(std::string(d));
      return m;
    });
  }
  relay->Add(iostream::NewStream(output, error));

  auto exec = container::ExecProcess::Start(**c, process, relay);
  if (!exec) return Fail(std::move(exec.error()));
  container::ExecProcess& proc = **exec;

  // The client's side: input to the process, window sizes to its terminal. Once the client
  // is gone (half-close, cancel, broken connection) the process gets SIGKILL; a receive
  // ended by the call itself, after the process, kills nothing.
  std::atomic<bool> call_ending{false};
  CallReader reader(
      [&] { stream.StopRecv(); },
      [&] {
        for (;;) {
          auto m = stream.Recv();
          if (!m) {
            if (!call_ending) (void)proc.Signal(SIGKILL);
            return;
          }
          if (m->has_ws()) {
            if (auto r = relay->GetHandlerType().Resize(static_cast<uint16_t>(m->ws().rows()),
                                                        static_cast<uint16_t>(m->ws().cols()));
                !r) {
              return;
            }
          }
          if (!m->input().empty()) {
            // Input after the process closed its side is dropped; the wait decides the end.
            (void)relay->Input(m->input());
          }
        }
      });

  const std::string command = JoinCommand(request);
  log.Info("Executing container process", logger::String("id", id),
           logger::String("command", command));
  std::optional<Error> failure;
  int32_t exit_code = 0;
  auto waited = proc.WaitProcess();
  call_ending = true;
  if (waited && waited->signal == 0 && waited->code >= 0) {
    exit_code = waited->code;
  } else {
    Error e = waited ? Error(waited->Text()) : waited.error();
    log.Info("Container process exited", logger::String("id", id),
             logger::String("command", command), logger::Err(e));
    failure = std::move(e);
  }
  if (auto r = relay->Stop(); !r) {
    log.Error("Error while stopping container I/O stream", logger::String("id", id),
              logger::Err(r.error()));
  }
  // The call ends here, whether or not the client still sends.
  reader.Stop();
  if (failure) return Fail(std::move(*failure));
  log.Info("Container process exited", logger::Int("exit_code", exit_code));
  gen::ContainerExecResponse last;
  last.set_exit_code(exit_code);
  if (auto r = gate->Send(last); !r) return Fail(std::move(r.error()));
  return {};
}

Result<void> Streams::ContainerAttach(
    api::ServerBidiStream<gen::ContainerAttachResponse, gen::ContainerAttachRequest>& stream) {
  using Stream = api::ServerBidiStream<gen::ContainerAttachResponse, gen::ContainerAttachRequest>;
  const ContextPtr ctx = stream.Context();
  logger::Logger log = logger::GetLogger(*ctx);
  auto first = stream.Recv();
  if (!first) return Fail(std::move(first.error()));
  const std::string id = first->id();
  const bool with_stdin = first->stdin();
  if (id.empty()) return Fail("id parameter is required");
  log.Debug("Container attach", logger::String("id", id));
  auto c = factory_->LoadContainer(id);
  if (!c) return Fail(std::move(c.error()));
  auto status = runtimeStatus(**c);
  if (!status) return Fail(std::move(status.error()));
  if (*status != container::RuntimeStatus::kRunning &&
      *status != container::RuntimeStatus::kCreated) {
    return Fail("container " + id + " is not running nor created (" +
                std::string(container::StatusText(*status)) + ")");
  }
  auto record = state_manager_->Get(id);
  if (!record) return Fail(std::move(record.error()));
  const bool terminal = (*record)->terminal();
  auto relay = process_manager_->GetContainerProcessIOStreamHandler(id);
  if (!relay) return Fail(std::string(kNoStreamHandler));

  // The end signal: closed once, by the reader, a failed writer or the relay. Writers may
  // be called by the relay after this call ended, so what they use is shared.
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::once_flag once;
    void operator()() {
      std::call_once(once, [this] {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      });
    }
  };
  auto end = std::make_shared<End>();
  auto gate = std::make_shared<SendGate<Stream>>(stream);
  using Writer = MessageWriter<Stream, gen::ContainerAttachResponse>;
  auto make_writer = [&](typename Writer::Make make) -> std::shared_ptr<iostream::Writer> {
    return std::make_shared<ClientQueue>(std::make_unique<Writer>(gate, make), [end] { (*end)(); });
  };
  std::shared_ptr<iostream::Writer> out = make_writer([](std::string_view d) {
    gen::ContainerAttachResponse m;
    m.set_output(std::string(d));
    return m;
  });
  std::shared_ptr<iostream::Writer> err;
  if (!terminal) {
    err = make_writer([](std::string_view d) {
      gen::ContainerAttachResponse m;
      m.set_error(std::string(d));
      return m;
    });
  }
  std::shared_ptr<iostream::Stream> side = iostream::NewStream(out, err, [end]() -> Result<> {
    (*end)();
    return {};
  });

  CallReader reader(
      [&] { stream.StopRecv(); },
      [&, relay] {
        for (;;) {
          auto m = stream.Recv();
          if (!m) {
            (*end)();
            return;
          }
          if (!with_stdin) continue;
          if (!m->input().empty()) {
            (void)relay->Input(m->input());
          } else if (m->has_ws()) {
            if (auto r = relay->GetHandlerType().Resize(static_cast<uint16_t>(m->ws().rows()),
                                                        static_cast<uint16_t>(m->ws().cols()));
                !r) {
              (*end)();
              return;
            }
          }
        }
      });

  relay->Add(side);
  {
    std::unique_lock lock(end->mu);
    end->cv.wait(lock, [&] { return end->ended; });
  }
  log.Debug("Container detach", logger::String("id", id));
  relay->Remove(side.get());
  // The call ends here, whether or not the client still sends; the writers send what they
  // queued first.
  reader.Stop();
  {
    // What the writers queued is sent now; a client that does not take it is cancelled.
    CallWatchdog watchdog(ctx, std::chrono::seconds(5));
    side.reset();
    out.reset();
    err.reset();
  }
  gate->Close(ctx);
  return {};
}

}  // namespace ow::vuzuvivoz
