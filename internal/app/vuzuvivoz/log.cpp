// ContainerLog: a container's log file shown (whole, or its last lines, optionally followed
// while the container runs), reopened or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/tools/fs.h"
#include "lib/gocompat/gocompat.h"

namespace ow::vuzuvivoz {

namespace {

constexpr size_t kLogReadSize = 32768;

class FdReadSeeker final : public iofunc::ReadSeeker {
 public:
  explicit FdReadSeeker(int fd) : fd_(fd) {}
  iofunc::IoResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == 0) return {0, iofunc::ErrEOF()};
      if (errno != EINTR) return {0, Error("read: " + lib::gocompat::ErrnoText(errno))};
    }
  }
  Result<std::int64_t> Seek(std::int64_t offset, iofunc::Whence whence) override {
    off_t r = ::lseek(fd_, offset, static_cast<int>(whence));
    if (r < 0) return Fail("seek: " + lib::gocompat::ErrnoText(errno));
    return static_cast<std::int64_t>(r);
  }

 private:
  int fd_;
};

// The follower of one call: records go to the client on the log's writer task until the call
// stops waiting; then it takes nothing more, so it never holds the writer up after the end.
class Follower final : public iostream::Writer {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;  // the call no longer waits
    bool gone = false;     // the follower's queue has ended: nothing more is sent
    std::optional<Error> failure;
  };
  using Gate = SendGate<api::ServerWriterStream<gen::ContainerLogResponse>>;
  Follower(std::shared_ptr<Gate> gate, std::shared_ptr<Shared> shared)
      : gate_(std::move(gate)), shared_(std::move(shared)) {}
  // Its queue has sent all it will.
  ~Follower() override {
    std::lock_guard lock(shared_->mu);
    shared_->gone = true;
    shared_->cv.notify_all();
  }
  Result<> Write(std::string_view data) override { return WriteOwned(std::string(data)); }
  Result<> WriteOwned(std::string&& data) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stopped || shared_->failure) return Fail("follower has ended");
    }
    gen::ContainerLogResponse m;
    m.set_output(std::move(data));
    auto r = gate_->Send(m);
    iostream::GiveBackRecords(std::move(*m.mutable_output()));
    if (!r) {
      std::lock_guard lock(shared_->mu);
      if (!shared_->failure) shared_->failure = r.error();
      shared_->cv.notify_all();
    }
    return r;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<std::shared_ptr<iostream::LogStream>> Streams::containerLogStream(const std::string& id) {
  auto relay = process_manager_->GetContainerProcessIOStreamHandler(id);
  if (relay) {
    for (const auto& s : relay->Streams()) {
      if (auto log = std::dynamic_pointer_cast<iostream::LogStream>(s)) return log;
    }
  }
  return Fail("no I/O stream handler attached to this container process");
}

Result<void> Streams::ContainerLog(const gen::ContainerLogRequest& request,
                                   api::ServerWriterStream<gen::ContainerLogResponse>& stream) {
  const ContextPtr ctx = stream.Context();
  logger::Logger log = logger::GetLogger(*ctx);
  const std::string& id = request.id();
  switch (request.request_case()) {
    case gen::ContainerLogRequest::kShow:
      break;
    case gen::ContainerLogRequest::kCommand:
      switch (request.command()) {
        case gen::CONTAINER_LOG_COMMAND_UNSPECIFIED:
          return Fail("unknown log command requested");
        case gen::CONTAINER_LOG_COMMAND_REOPEN: {
          log.Debug("ContainerLog (reopen)", logger::String("id", id));
          auto ls = containerLogStream(id);
          if (!ls) return Fail(std::move(ls.error()));
          return (*ls)->ReOpen();
        }
        case gen::CONTAINER_LOG_COMMAND_DELETE: {
          log.Debug("ContainerLog (delete)", logger::String("id", id));
          auto path = ocibundle::tools::SecureJoin(directory_ + "/log", id);
          if (!path) return Fail(std::move(path.error()));
          if (::unlink(path->c_str()) != 0) {
            return Fail("remove " + *path + ": " + lib::gocompat::ErrnoText(errno));
          }
          return {};
        }
        default:
          return {};
      }
    default:
      return Fail("unknown log request");
  }

  auto path = ocibundle::tools::SecureJoin(directory_ + "/log", id);
  if (!path) return Fail(std::move(path.error()));
  log.Debug("ContainerLog (show)", logger::String("id", id), logger::String("path", *path));
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fail("no container log found for " + id);
    return Fail("while opening log file: open " + *path + ": " + lib::gocompat::ErrnoText(errno));
  }
  bool follow = false;
  if (request.show().follow()) {
    if (auto c = factory_->LoadContainer(id)) {
      auto status = runtimeStatus(**c);
      follow = status && *status != container::RuntimeStatus::kStopped;
    }
  }
  if (request.show().tail() > 0) {
    FdReadSeeker rs(fd.Get());
    if (auto r = file::FindLastNLines(rs, static_cast<std::uint32_t>(request.show().tail())); !r) {
      return Fail(std::move(r.error()));
    }
  }
  auto gate = std::make_shared<Follower::Gate>(stream);
  std::string buffer(kLogReadSize, '\0');
  // Sends the file from where it was read last to its end.
  auto send_rest = [&]() -> Result<> {
    for (;;) {
      ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("read " + *path + ": " + lib::gocompat::ErrnoText(errno));
      if (n == 0) return {};
      gen::ContainerLogResponse m;
      m.set_output(buffer.data(), static_cast<size_t>(n));
      if (auto r = gate->Send(m); !r) return Fail(std::move(r.error()));
    }
  };
  if (auto r = send_rest(); !r) return r;
  if (!follow) return {};

  auto log_stream = containerLogStream(id);
  if (!log_stream) return {};
  struct stat file {};
  if (::fstat(fd.Get(), &file) != 0) {
    return Fail("stat " + *path + ": " + lib::gocompat::ErrnoText(errno));
  }
  auto shared = std::make_shared<Follower::Shared>();
  // Records wait in a queue of the call's own and leave in large messages; the log's writer
  // is held up only while that queue is full.
  std::unique_ptr<iostream::Writer> queue = std::make_unique<ClientQueue>(
      std::make_unique<Follower>(gate, shared),
      [shared] {
        std::lock_guard lock(shared->mu);
        if (!shared->failure) shared->failure = Error("log follower stopped reading");
        shared->cv.notify_all();
      },
      true);
  // The follower joins once the file is read to where the log has written: what was
  // written meanwhile is read first, so no record falls between the file and the follower.
  std::function<void()> remove;
  while (!remove) {
    const off_t read_to = ::lseek(fd.Get(), 0, SEEK_CUR);
    uint64_t size = 0;
    auto added = (*log_stream)->AddWatcherAfter(queue, file.st_dev, file.st_ino,
                                                static_cast<uint64_t>(read_to), size);
    if (!added) return send_rest();  // the log has ended: its file holds everything
    remove = std::move(*added);
    if (remove) break;
    // A reopen emptied the file: what it holds now is new.
    if (size < static_cast<uint64_t>(read_to)) ::lseek(fd.Get(), 0, SEEK_SET);
    if (auto r = send_rest(); !r) return r;
  }
  fd.Reset();

  grpc::ServerContextBase* raw = RawCall(ctx);
  auto wait = [&]() -> Result<> {
    for (;;) {
      // The log's own lock is never taken under the follower's.
      if ((*log_stream)->Done()) return {};
      if (ctx->Done()) {
        return Fail(ctx->Cancelled() ? "context canceled" : "context deadline exceeded");
      }
      if (raw != nullptr && raw->IsCancelled()) return Fail("context canceled");
      std::unique_lock lock(shared->mu);
      if (shared->failure) return Fail(*shared->failure);
      shared->cv.wait_for(lock, std::chrono::milliseconds(100));
      if (shared->failure) return Fail(*shared->failure);
    }
  };
  Result<> result = wait();
  if (!result) {
    std::lock_guard lock(shared->mu);
    shared->stopped = true;
  }
  remove();
  // Out of the log (taken out here, or by the log's end, which lets its followers send what
  // they hold), the queue ends; no send may outlive the call. A client that takes nothing
  // for a while is cut off.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  {
    std::unique_lock lock(shared->mu);
    while (!shared->gone) {
      if (ctx->Done() || (raw != nullptr && raw->IsCancelled()) ||
          std::chrono::steady_clock::now() > give_up) {
        shared->stopped = true;
        if (raw != nullptr) raw->TryCancel();
      }
      shared->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    shared->stopped = true;
  }
  gate->Close(ctx);
  return result;
}

}  // namespace ow::vuzuvivoz
