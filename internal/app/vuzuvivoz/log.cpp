// ContainerLog: a container's log file shown (whole, or its last lines, optionally followed
// while the container runs), reopened or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/unique_fd.h"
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

gen::ContainerLogResponse LogOutput(std::string&& records) {
  gen::ContainerLogResponse m;
  m.set_output(std::move(records));
  return m;
}

// File chunks read ahead of the client.
constexpr size_t kReadAhead = 4 * kLogReadSize;

}  // namespace

// The log file is read as the client takes it (each write done reads the next chunk); a
// follower then receives records on the log's writer task and hands them to the call without
// its lock, never waiting: a client further behind than the call's bound is cut off, never the
// container.
class Streams::LogCall final
    : public CallStream<gen::ContainerLogRequest, gen::ContainerLogResponse> {
 public:
  explicit LogCall(Streams& s) : s_(s) {}
  void OnSent() override {
    if (fd_) Pump();
  }
  // A buffer of records sent goes back to the log for later records.
  void Reuse(gen::ContainerLogResponse& sent) override {
    if (following_) iostream::GiveBackRecords(std::move(*sent.mutable_output()));
  }
  void OnEnd() override {
    // Without the call's lock: removing takes the log's, which its writer holds while it
    // hands records to this call.
    if (remove_) remove_();
    remove_ = nullptr;
  }

 private:
  // What the log's writer hands to the call.
  class Follower final : public iostream::Writer {
   public:
    Follower(std::shared_ptr<api::CallLink> link, LogCall* call)
        : link_(std::move(link)), call_(call) {}
    // Gone from the log: taken out, or the log has ended.
    ~Follower() override {
      link_->Run([this] { call_->LogEnded(); });
    }
    Result<> Write(std::string_view data) override { return WriteOwned(std::string(data)); }
    Result<> WriteOwned(std::string&& data) override {
      bool taken = false;
      link_->Hand([&] { taken = call_->call_->Offer(LogOutput(std::move(data))); });
      if (!taken) return Fail("log follower has ended");
      return {};
    }
    // Records several followers share are copied into each one's message by its call.
    Result<> WriteShared(const std::shared_ptr<const std::string>& data) override {
      bool taken = false;
      link_->Hand([&] { taken = call_->call_->OfferShared(data, &LogOutput); });
      if (!taken) return Fail("log follower has ended");
      return {};
    }

   private:
    std::shared_ptr<api::CallLink> link_;
    LogCall* call_;
  };

  // A log outlives its container: the identifier only names a file, joined inside the log
  // directory whatever it holds.
  bool ChecksID() const override { return false; }

  Result<> Begin(const gen::ContainerLogRequest& request) override {
    id_ = request.id();
    const std::string& id = id_;
    switch (request.request_case()) {
      case gen::ContainerLogRequest::kShow:
        break;
      case gen::ContainerLogRequest::kCommand:
        switch (request.command()) {
          case gen::CONTAINER_LOG_COMMAND_UNSPECIFIED:
            return Fail("unknown log command requested");
          case gen::CONTAINER_LOG_COMMAND_REOPEN: {
            log_.Debug("ContainerLog (reopen)", logger::String("id", id));
            auto ls = s_.containerLogStream(id);
            if (!ls) return Fail(std::move(ls.error()));
            if (auto r = (*ls)->ReOpen(); !r) return r;
            call_->Finish({});
            return {};
          }
          case gen::CONTAINER_LOG_COMMAND_DELETE: {
            log_.Debug("ContainerLog (delete)", logger::String("id", id));
            auto path = osfs::SecureJoin(s_.directory_ + "/log", id);
            if (!path) return Fail(std::move(path.error()));
            if (::unlink(path->c_str()) != 0) {
              return Fail("remove " + *path + ": " + lib::gocompat::ErrnoText(errno));
            }
            call_->Finish({});
            return {};
          }
          default:
            call_->Finish({});
            return {};
        }
      default:
        return Fail("unknown log request");
    }

    auto path = osfs::SecureJoin(s_.directory_ + "/log", id);
    if (!path) return Fail(std::move(path.error()));
    path_ = *path;
    log_.Debug("ContainerLog (show)", logger::String("id", id), logger::String("path", path_));
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      if (errno == ENOENT) return Fail("no container log found for " + id);
      return Fail("while opening log file: open " + path_ + ": " + lib::gocompat::ErrnoText(errno));
    }
    const int64_t tail = request.show().tail();
    if (!request.show().follow()) return Show(tail);
    // The status may take a runtime program (a virtual machine's): it is asked on a start
    // thread, and the file is shown once it is known.
    auto link = call_->Link();
    const bool submitted = s_.starts_->Submit([this, s = &s_, link, id, tail] {
      bool follow = false;
      if (auto c = s->factory_->LoadContainer(id)) {
        auto status = s->runtimeStatus(**c);
        follow = status && *status != container::RuntimeStatus::kStopped;
      }
      link->Run([&] {
        follow_ = follow;
        if (auto r = Show(tail); !r) call_->Finish(std::move(r));
      });
    });
    if (!submitted) return Fail(StartsExhausted());
    return {};
  }

  Result<> Show(int64_t tail) {
    if (tail > 0) {
      FdReadSeeker rs(fd_.Get());
      if (auto r = file::FindLastNLines(rs, static_cast<std::uint32_t>(tail)); !r) {
        return Fail(std::move(r.error()));
      }
    }
    Pump();
    return {};
  }

  // Sends the file on from where it was read last, as far as the client has room; at its end
  // joins the log or ends the call.
  void Pump() {
    while (fd_ && !call_->Finishing() && call_->Queued() < kReadAhead) {
      std::string chunk;
      ssize_t n = 0;
      chunk.resize_and_overwrite(kLogReadSize, [&](char* p, size_t size) {
        do {
          n = ::read(fd_.Get(), p, size);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<size_t>(n) : 0;
      });
      if (n < 0) {
        call_->Finish(Fail("read " + path_ + ": " + lib::gocompat::ErrnoText(errno)));
        return;
      }
      if (n == 0) {
        AtEnd();
        return;
      }
      gen::ContainerLogResponse m;
      m.set_output(std::move(chunk));
      if (!call_->Send(std::move(m))) return;
    }
  }

  void AtEnd() {
    if (!follow_ || log_ended_) {
      fd_.Reset();
      call_->Finish({});
      return;
    }
    if (!log_stream_) {
      auto ls = s_.containerLogStream(id_);
      if (!ls) {
        fd_.Reset();
        call_->Finish({});
        return;
      }
      log_stream_ = std::move(*ls);
    }
    struct stat file {};
    if (::fstat(fd_.Get(), &file) != 0) {
      call_->Finish(Fail("stat " + path_ + ": " + lib::gocompat::ErrnoText(errno)));
      return;
    }
    // The follower joins once the file is read to where the log has written: what was
    // written meanwhile is read first, so no record falls between the file and the follower.
    const off_t read_to = ::lseek(fd_.Get(), 0, SEEK_CUR);
    uint64_t size = 0;
    std::unique_ptr<iostream::Writer> follower = std::make_unique<Follower>(call_->Link(), this);
    auto added = log_stream_->AddWatcherAfter(follower, file.st_dev, file.st_ino,
                                              static_cast<uint64_t>(read_to), size);
    // One not added ends here; its end reaches nothing, as nothing follows yet.
    follower.reset();
    if (!added) {
      // The log has ended: its file holds everything.
      log_ended_ = true;
      Pump();
      return;
    }
    if (!*added) {
      // A reopen emptied the file: what it holds now is new.
      if (size < static_cast<uint64_t>(read_to)) ::lseek(fd_.Get(), 0, SEEK_SET);
      Pump();
      return;
    }
    remove_ = std::move(*added);
    fd_.Reset();
    following_ = true;
  }

  // The log has ended (or the follower was taken out): what is held is sent, then the call
  // ends with success.
  void LogEnded() {
    if (!following_) return;
    following_ = false;
    call_->Finish({});
  }

  Streams& s_;
  std::string id_, path_;
  UniqueFd fd_;
  bool follow_ = false;
  bool following_ = false;
  bool log_ended_ = false;
  std::shared_ptr<iostream::LogStream> log_stream_;
  std::function<void()> remove_;
};

Result<std::shared_ptr<iostream::LogStream>> Streams::containerLogStream(const std::string& id) {
  auto relay = process_manager_->GetContainerProcessIOStreamHandler(id);
  if (relay) {
    for (const auto& s : relay->Streams()) {
      if (auto log = std::dynamic_pointer_cast<iostream::LogStream>(s)) return log;
    }
  }
  return Fail("no I/O stream handler attached to this container process");
}

std::unique_ptr<api::CallHandler<gen::ContainerLogRequest, gen::ContainerLogResponse>>
Streams::ContainerLog() {
  return std::make_unique<LogCall>(*this);
}

}  // namespace ow::vuzuvivoz
