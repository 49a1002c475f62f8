// ContainerLog: a container's log file shown (whole, or its last lines, optionally followed
// while the container runs), reopened or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace

// The log file is read as the client takes it: each write done reads the next chunk, so a call
// holds one message at most. A follower reads the file on from where it is and, once it has
// read all of it, waits for the log's writer to tell it of more (on the agent's loop, no
// thread of its own): every record is in the file, so a follower is never behind in memory,
// never cut off for its pace, and never holds its container.
class Streams::LogCall final
    : public CallStream<gen::ContainerLogRequest, gen::ContainerLogResponse> {
 public:
  explicit LogCall(Streams& s) : s_(s) {}
  void OnSent() override {
    ++sent_;
    Pump();
  }
  // Paced by its client: what it holds is one message.
  bool PacedByClient() const override { return true; }
  void OnEnd() override {
    if (log_stream_ && reader_) log_stream_->RemoveReader(*reader_);
  }

 private:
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
    const int64_t tail = request.show().tail();
    if (!request.show().follow()) return Show(false, tail);
    // The status may take a runtime program (a virtual machine's): it is asked on a start
    // thread, and the file is shown once it is known.
    auto link = call_->Link();
    const bool submitted = s_.starts_->Submit([this, s = &s_, link, id, tail] {
      bool follow = false;
      if (auto c = s->containers_.ContainerOf(id)) {
        auto status = s->runtimeStatus(*c);
        follow = status && *status != container::RuntimeStatus::kStopped;
      }
      link->Run([&] {
        if (auto r = Show(follow, tail); !r) call_->Finish(std::move(r));
      });
    });
    if (!submitted) return Fail(StartsExhausted());
    return {};
  }

  Result<> Show(bool follow, int64_t tail) {
    // A follower is told of the log's records from before it opens the file: none falls
    // between the file and the waiting.
    if (follow) Follow();
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      if (errno == ENOENT) return Fail("no container log found for " + id_);
      return Fail("while opening log file: open " + path_ + ": " + lib::gocompat::ErrnoText(errno));
    }
    if (tail > 0) {
      FdReadSeeker rs(fd_.Get());
      if (auto r = file::FindLastNLines(rs, static_cast<std::uint32_t>(tail)); !r) {
        return Fail(std::move(r.error()));
      }
    }
    Pump();
    return {};
  }

  // Joins the log's readers; without a log stream (or once it has closed) the file holds
  // everything and the call ends at its end.
  void Follow() {
    auto ls = s_.containerLogStream(id_);
    if (!ls) return;
    EventLoop* loop = s_.loop_;
    auto reader = (*ls)->AddReader([loop, link = call_->Link(), this] {
      loop->Post([link, this] { link->Run([this] { Pump(); }); });
    });
    if (!reader) return;
    log_stream_ = std::move(*ls);
    reader_ = *reader;
    reopens_ = log_stream_->Reopens();
  }

  // Sends the file on from where it was read last while the client has taken what was sent;
  // at its end waits for the log's next records, or ends the call.
  void Pump() {
    if (reader_ && call_->Queued() > 0 && log_stream_->Done()) WatchEnd();
    bool armed = false;
    while (fd_ && !call_->Finishing() && call_->Queued() == 0) {
      // Read before the file: once the log has closed, the file's end is the log's.
      const bool ended = !reader_ || log_stream_->Done();
      std::string chunk;
      ssize_t n = 0;
      chunk.resize_and_overwrite(kLogReadSize, [&](char* p, size_t size) {
        do {
          n = ::read(fd_.Get(), p, size);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<size_t>(n) : 0;
      });
      if (reader_ && log_stream_->Reopens() != reopens_) {
        // What was read may be of the emptied file's new records, read from the old offset.
        if (!Reopened()) return;
        continue;
      }
      if (n < 0) {
        call_->Finish(Fail("read " + path_ + ": " + lib::gocompat::ErrnoText(errno)));
        return;
      }
      if (n == 0) {
        if (ended) {
          fd_.Reset();
          call_->Finish({});
          return;
        }
        // Armed first, then read once more: a record written meanwhile is read, not missed.
        if (armed) return;
        log_stream_->ArmReader(*reader_);
        armed = true;
        continue;
      }
      gen::ContainerLogResponse m;
      m.set_output(std::move(chunk));
      if (!call_->Send(std::move(m))) return;
    }
  }

  // Once the log has ended, a client that takes nothing more for the end's grace (one that
  // stopped reading) is cut off where it is: the call does not stay open for it.
  void WatchEnd() {
    if (end_watched_) return;
    end_watched_ = true;
    ArmEndWatch(sent_);
  }
  void ArmEndWatch(uint64_t sent) {
    s_.loop_->After(api::kCallEndGrace, [this, link = call_->Link(), sent] {
      link->Run([this, sent] {
        if (call_->Finishing()) return;
        if (sent_ != sent) {
          ArmEndWatch(sent_);
          return;
        }
        call_->Finish(Fail(api::internal::CutOffError(call_->Queued(), api::kDefaultSendQueueBytes,
                                                      s_.limit_.Output().Limit())));
      });
    });
  }

  // A reopen emptied the log: the follower goes on from the start of the file now at its path.
  bool Reopened() {
    reopens_ = log_stream_->Reopens();
    log_.Info("the container's log was reopened: its follower goes on from the new file's start",
              logger::String("id", id_));
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      call_->Finish(
          Fail("while opening log file: open " + path_ + ": " + lib::gocompat::ErrnoText(errno)));
      return false;
    }
    return true;
  }

  Streams& s_;
  std::string id_, path_;
  UniqueFd fd_;
  std::shared_ptr<iostream::LogStream> log_stream_;
  std::optional<uint64_t> reader_;
  uint64_t reopens_ = 0;
  uint64_t sent_ = 0;
  bool end_watched_ = false;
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
