// ContainerExec and ContainerAttach: a client joined to a process in a container through the
// process's stream relay.
#include <sys/epoll.h>

#include <csignal>
#include <memory>
#include <optional>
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

Error NoEventLoop() {
  return api::StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "stream calls cannot be served: no event loop");
}

template <class Reply>
Reply Output(std::string&& d) {
  Reply m;
  m.set_output(std::move(d));
  return m;
}
template <class Reply>
Reply ErrorOutput(std::string&& d) {
  Reply m;
  m.set_error(std::move(d));
  return m;
}

}  // namespace

// The process runs until the reaper's descriptor (its pidfd) tells its end on the event loop;
// the call ends once that end is seen and the relay has copied all its output.
//
// The start waits for the runtime (`crun exec`): it runs on the agent's pool of start threads,
// without the call's lock, and is handed back to the call when done. Meanwhile the call reads
// nothing more of its client, so input and resizes wait for the process.
class Streams::ExecCall final
    : public CallStream<gen::ContainerExecRequest, gen::ContainerExecResponse> {
 public:
  explicit ExecCall(Streams& s) : s_(s) {}

  void OnMessage(gen::ContainerExecRequest& m) override {
    if (relay_ == nullptr) return;
    if (m.has_ws()) {
      if (auto r = relay_->GetHandlerType().Resize(static_cast<uint16_t>(m.ws().rows()),
                                                   static_cast<uint16_t>(m.ws().cols()));
          !r) {
        // The client's side is read no more; the wait decides the end.
        call_->PauseReads();
        return;
      }
    }
    if (!m.input().empty() && pump_) pump_->Push(m.input());
  }

  // The client took a message: a relay held back for it reads on.
  void OnSent() override {
    if (relay_) relay_->ReadOn();
  }

  // The client is gone (half-close, cancel, broken connection): the process gets SIGKILL.
  void OnClientEnd(const Error&) override {
    if (exec_ && !exited_) (void)exec_->Signal(SIGKILL);
  }

  void OnEnd() override {
    if (pid_watch_ != 0) s_.loop_->Unwatch(pid_watch_);
    if (pump_) pump_->Stop();
    // A call ended before its process (cancelled): the process is killed and reaped, its
    // relay stopped.
    if (exec_ && !exited_) (void)exec_->Signal(SIGKILL);
    exec_.reset();
    if (relay_ && !stopped_) (void)relay_->Stop();
  }

 private:
  // What the start made, handed from the start thread to the call.
  struct Started {
    std::shared_ptr<iostream::StreamHandler> relay;
    std::unique_ptr<container::ExecProcess> exec;
  };

  Result<> Begin(const gen::ContainerExecRequest& request) override {
    if (s_.loop_ == nullptr) return Fail(NoEventLoop());
    id_ = request.id();
    if (id_.empty()) return Fail("id parameter is required");
    command_ = JoinCommand(request);
    call_->PauseReads();
    auto link = call_->Link();
    // The tasks outlive this handler when the call ends meanwhile: they reach the handler
    // only through `link`.
    Deliver deliver = [this, link, loop = s_.loop_, starts = s_.starts_](Result<Started> started) {
      const bool taken = link->Run([&] { TakeStart(std::move(started)); });
      if (taken || !started) return;
      // The call ended meanwhile: what was started ends here, but not on the loop (the
      // process's reaping waits for its end).
      if (!loop->InLoop()) return StopStarted(*started);
      auto left = std::make_shared<Started>(std::move(*started));
      if (!starts->Submit([left] { StopStarted(*left); })) StopStarted(*left);
    };
    const bool submitted = s_.starts_->Submit([s = &s_, link, call = call_, request, deliver] {
      Start(*s, link, call, request, deliver);
    });
    if (!submitted) return Fail(StartsExhausted());
    return {};
  }

  using Deliver = std::function<void(Result<Started>)>;

  // On a start thread, without the call's lock: only what `link` guards touches the call. The
  // runtime's program is waited for on the loop, holding no thread; its end comes back here.
  static void Start(Streams& s, const std::shared_ptr<api::CallLink>& link,
                    api::StreamCall<gen::ContainerExecResponse>* call,
                    const gen::ContainerExecRequest& request, const Deliver& deliver) {
    const std::string& id = request.id();
    auto found =
        s.find(id, {container::RuntimeStatus::kRunning}, "container " + id + " is not running");
    if (!found) return deliver(Fail(std::move(found.error())));
    container::Container& c = *found->container;
    if (request.command().empty()) return deliver(Fail("command parameter is required"));
    if (s.process_manager_->GetContainerPid(id) == 0 || !c.Spec().process) {
      return deliver(Fail("no init container process running"));
    }

    // The init process's settings, with the command in place of its own.
    specs::Process process = *c.Spec().process;
    process.args.clear();
    process.args.push_back(request.command());
    for (const auto& a : request.arguments()) process.args.push_back(a);
    process.terminal = request.terminal();
    process.console_size.reset();

    auto made = iostream::StreamHandler::New(request.terminal()
                                                 ? iostream::NewTerminalHandlerType(c.Bundle())
                                                 : iostream::NewPipeHandlerType(),
                                             s.loop_, iostream::StreamHandler::LoopStop::kCut);
    if (!made) return deliver(Fail(std::move(made.error())));
    std::shared_ptr<iostream::StreamHandler> relay = std::move(*made);

    // The caller is the output's only reader: while it holds its share the relay reads no
    // more, and the process waits on its pipe until the client takes some (see OnSent).
    using Reply = gen::ContainerExecResponse;
    auto output = std::make_shared<CallWriter<Reply>>(link, call, &Output<Reply>, true);
    std::shared_ptr<iostream::Writer> error;
    if (!request.terminal()) {
      error = std::make_shared<CallWriter<Reply>>(link, call, &ErrorOutput<Reply>, true);
    }
    relay->Add(iostream::NewStream(output, error));

    container::ExecProcess::Launch(
        c, process, relay.get(), *s.loop_,
        [s = &s, starts = s.starts_, id, relay, deliver,
         terminal = request.terminal()](Result<container::ExecChild> child) {
          if (child && !terminal) {
            // A pipe relay's start opens nothing and waits for nothing: the process is taken
            // here on the loop, without a thread's hand-over between the runtime's end and
            // the call's. Its failure goes the way of the runtime's.
            auto exec = container::ExecProcess::Adopt(std::move(*child), relay);
            if (exec) return deliver(Started{relay, std::move(*exec)});
            child = Fail(std::move(exec.error()));
          }
          auto held = std::make_shared<Result<container::ExecChild>>(std::move(child));
          // A terminal's start waits for its console, and a failure's text may ask the runtime:
          // not on the loop. The pool refuses once the calls are gone (their tasks never run
          // after its end): `s` is used only there.
          const bool submitted = starts->Submit([s, id, relay, deliver, held] {
            Result<std::unique_ptr<container::ExecProcess>> exec =
                *held ? container::ExecProcess::Adopt(std::move(**held), relay)
                      : Result<std::unique_ptr<container::ExecProcess>>(Fail(held->error()));
            if (!exec) {
              (void)relay->Stop();
              return deliver(Fail(Refusal(*s, id, std::move(exec.error()))));
            }
            deliver(Started{relay, std::move(*exec)});
          });
          if (submitted) return;
          // The agent is stopping: what the runtime started ends here.
          if (*held) (void)container::ExecProcess::Adopt(std::move(**held), nullptr);
          (void)relay->Stop();
          deliver(Fail(StartsExhausted()));
        });
  }

  static void StopStarted(Started& started) {
    (void)started.exec->Signal(SIGKILL);
    started.exec.reset();
    (void)started.relay->Stop();
  }

  // Under the call's lock: the start's end.
  void TakeStart(Result<Started> started) {
    if (!started) {
      call_->Finish(Fail(std::move(started.error())));
      return;
    }
    relay_ = std::move(started->relay);
    exec_ = std::move(started->exec);
    // A call ending already (cancelled) ends the process in OnEnd.
    if (call_->Finishing()) return;
    pump_.emplace(relay_, *call_, *s_.loop_);
    auto link = call_->Link();
    // A process that ended before crun did may have been reaped already (its status kept):
    // then there is no descriptor to wait for and its end is taken at once, on the loop.
    auto watched = container::WatchExit(*s_.loop_, exec_->PidFd(),
                                        [this, link] { link->Run([this] { Exited(); }); });
    if (!watched) {
      (void)exec_->Signal(SIGKILL);
      call_->Finish(
          Fail(api::StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, watched.error().Text())));
      return;
    }
    pid_watch_ = *watched;
    // From a copy's thread, which the relay's Stop joins: the end is taken on the loop.
    relay_->WhenDrained([loop = s_.loop_, link, this] {
      loop->Post([link, this] {
        link->Run([this] {
          drained_ = true;
          MaybeEnd();
        });
      });
    });
    log_.Info("Executing container process", logger::String("id", id_),
              logger::String("command", command_));
    // (Its client may have taken what held the relay back before the start was handed over.)
    relay_->ReadOn();
    call_->ResumeReads();
  }

  // The start failed: a stop or a delete that came meanwhile answers as it would have before.
  static Error Refusal(Streams& s, const std::string& id, Error failure) {
    auto now = s.containers_.StatusAfterFailure(id);
    if (now && !*now) return container::ErrNoContainerID(id);
    // The container's own end raced the exec: the runtime's texts tell only of that end (and
    // it may still call an init that has ended, and is not yet waited for, running). The
    // runtime may fail a moment before the init is seen ending.
    if (s.process_manager_->InitEnded(id, std::chrono::milliseconds(250))) {
      now = std::optional(container::RuntimeStatus::kStopped);
    } else if (now && *now && **now == container::RuntimeStatus::kRunning) {
      // Its end may have been recorded meanwhile (and its process forgotten): asked again.
      now = s.containers_.StatusAfterFailure(id);
      if (now && !*now) return container::ErrNoContainerID(id);
    }
    if (now && **now != container::RuntimeStatus::kRunning) {
      return Error("container " + id + " is not running (" +
                   std::string(container::StatusText(**now)) + ")");
    }
    return failure;
  }

  // On the loop's thread: the pidfd is readable (or there is none: the process was reaped), so
  // the wait returns at once.
  void Exited() {
    if (pid_watch_ != 0) s_.loop_->Unwatch(pid_watch_);
    pid_watch_ = 0;
    auto waited = exec_->WaitProcess();
    exited_ = true;
    if (waited && waited->signal == 0 && waited->code >= 0) {
      exit_code_ = waited->code;
    } else {
      Error e = waited ? Error(waited->Text()) : waited.error();
      log_.Info("Container process exited", logger::String("id", id_),
                logger::String("command", command_), logger::Err(e));
      failure_ = std::move(e);
    }
    MaybeEnd();
  }

  void MaybeEnd() {
    if (!exited_ || !drained_ || stopped_) return;
    stopped_ = true;
    // The copies have ended: this joins threads that are done.
    if (auto r = relay_->Stop(); !r) {
      log_.Error("Error while stopping container I/O stream", logger::String("id", id_),
                 logger::Err(r.error()));
    }
    if (failure_) {
      call_->Finish(Fail(std::move(*failure_)));
      return;
    }
    log_.Info("Container process exited", logger::Int("exit_code", exit_code_));
    gen::ContainerExecResponse last;
    last.set_exit_code(exit_code_);
    // With the call's status, in one write when its output has gone.
    if (!call_->SendLast(std::move(last))) {
      call_->Finish(Fail(Error("transport is closing").WithCode(grpc::StatusCode::UNAVAILABLE)));
    }
  }

  Streams& s_;
  std::string id_, command_;
  std::shared_ptr<iostream::StreamHandler> relay_;
  std::unique_ptr<container::ExecProcess> exec_;
  std::optional<InputPump<gen::ContainerExecResponse>> pump_;
  EventLoop::Handle pid_watch_ = 0;
  bool exited_ = false;
  bool drained_ = false;
  bool stopped_ = false;
  int32_t exit_code_ = 0;
  std::optional<Error> failure_;
};

// The client joins the init process's relay until the relay closes its side (the process
// ended), the client ends its side, or the call ends.
class Streams::AttachCall final
    : public CallStream<gen::ContainerAttachRequest, gen::ContainerAttachResponse> {
 public:
  explicit AttachCall(Streams& s) : s_(s) {}

  void OnMessage(gen::ContainerAttachRequest& m) override {
    if (!with_stdin_ || relay_ == nullptr) return;
    if (!m.input().empty()) {
      pump_->Push(m.input());
    } else if (m.has_ws()) {
      if (auto r = relay_->GetHandlerType().Resize(static_cast<uint16_t>(m.ws().rows()),
                                                   static_cast<uint16_t>(m.ws().cols()));
          !r) {
        call_->Finish({});
      }
    }
  }

  void OnClientEnd(const Error&) override { call_->Finish({}); }

  void OnEnd() override {
    if (pump_) pump_->Stop();
    if (side_) {
      log_.Debug("Container detach", logger::String("id", id_));
      relay_->Remove(side_.get());
    }
  }

 private:
  Result<> Begin(const gen::ContainerAttachRequest& first) override {
    if (s_.loop_ == nullptr) return Fail(NoEventLoop());
    id_ = first.id();
    with_stdin_ = first.stdin();
    if (id_.empty()) return Fail("id parameter is required");
    log_.Debug("Container attach", logger::String("id", id_));
    const Containers::Statuses accepted = {container::RuntimeStatus::kRunning,
                                           container::RuntimeStatus::kCreated};
    const std::string refusal = "container " + id_ + " is not running nor created";
    // Known at once (the agent's own record of a running container): the client joins now, so
    // that it has all output from the moment its call was taken.
    if (auto found = s_.findAtOnce(id_, accepted, refusal)) {
      if (!*found) return Fail(std::move(found->error()));
      return Join();
    }
    // Else the status may wait for a creation under way or take a runtime program (a virtual
    // machine's): it is asked on a start thread, and the client joins once it is known. Its
    // input waits meanwhile.
    call_->PauseReads();
    auto link = call_->Link();
    const bool submitted = s_.starts_->Submit([this, s = &s_, link, id = id_, accepted, refusal] {
      auto found = s->find(id, accepted, refusal);
      link->Run([&] {
        Result<> joined = found ? Join() : Result<>(Fail(std::move(found.error())));
        if (!joined) {
          call_->Finish(std::move(joined));
          return;
        }
        call_->ResumeReads();
      });
    });
    if (!submitted) return Fail(StartsExhausted());
    return {};
  }

  // The container found: the client joins the init process's relay.
  Result<> Join() {
    auto record = s_.state_manager_->Get(id_);
    if (!record) return Fail(std::move(record.error()));
    const bool terminal = (*record)->terminal();
    relay_ = s_.process_manager_->GetContainerProcessIOStreamHandler(id_);
    if (!relay_) return Fail(std::string(kNoStreamHandler));

    using Reply = gen::ContainerAttachResponse;
    auto link = call_->Link();
    auto out = std::make_shared<CallWriter<Reply>>(link, call_, &Output<Reply>);
    std::shared_ptr<iostream::Writer> err;
    if (!terminal) err = std::make_shared<CallWriter<Reply>>(link, call_, &ErrorOutput<Reply>);
    // The relay closes the side when the process ends: the call ends with success.
    side_ = iostream::NewStream(out, err, [link, this]() -> Result<> {
      link->Run([this] { call_->Finish({}); });
      return {};
    });
    pump_.emplace(relay_, *call_, *s_.loop_);
    relay_->Add(side_);
    return {};
  }

  Streams& s_;
  std::string id_;
  bool with_stdin_ = false;
  std::shared_ptr<iostream::StreamHandler> relay_;
  std::shared_ptr<iostream::Stream> side_;
  std::optional<InputPump<gen::ContainerAttachResponse>> pump_;
};

std::unique_ptr<api::CallHandler<gen::ContainerExecRequest, gen::ContainerExecResponse>>
Streams::ContainerExec() {
  return std::make_unique<ExecCall>(*this);
}

std::unique_ptr<api::CallHandler<gen::ContainerAttachRequest, gen::ContainerAttachResponse>>
Streams::ContainerAttach() {
  return std::make_unique<AttachCall>(*this);
}

}  // namespace ow::vuzuvivoz
