// The I/O relay of one container process: its output and error copied to every
// attached stream (the container log, attach and exec clients), input from the
// clients written to the process, over three pipes or a terminal whose master
// crun sends over a console socket.
//
// A reader that fails or falls behind never stops the relay or costs the others
// data: writers to clients queue a bounded amount and are dropped on overflow or
// on a failed write, and the process's output keeps being read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "lib/base/shared_chunk.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/crun.h"

namespace ow::iostream {

// A sink of output chunks.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<> Write(std::string_view data) = 0;
  // The same for a chunk the caller gives up: a writer that keeps or sends it can take it
  // without a copy.
  virtual Result<> WriteOwned(std::string&& data) { return Write(data); }
  // The same for a chunk shared with other writers, which none changes: a writer that keeps
  // chunks (KeepsChunks) holds it instead of a copy, so that the relay copies a chunk once
  // however many readers take it.
  virtual Result<> WriteShared(const SharedBytes& data) { return Write(data->Bytes()); }
  virtual bool KeepsChunks() const { return false; }
  // Whether the relay should read no more of the process's output for now: the writer's
  // reader is the output's only one and holds its share. The process then waits on its full
  // pipe, as any pipe writer does, until the owner of the writer calls StreamHandler::ReadOn.
  virtual bool HoldsBack() const { return false; }
};

// Writes whole chunks to a descriptor it owns, blocking.
class FdWriter : public Writer {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<> Write(std::string_view data) override;
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// One party attached to a process.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Writer* Stdout() = 0;  // may be null
  virtual Writer* Stderr() = 0;  // may be null
  virtual Result<> Close() = 0;
};

// A stream over a writer for output and one for error (either may be null).
std::shared_ptr<Stream> NewStream(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err,
                                  std::function<Result<>()> closer = nullptr);

enum StreamType : uint8_t { kInputStream = 1, kOutputStream = 2, kErrorStream = 4 };

// The agent's ends of a process's I/O (any may be absent).
struct Descriptors {
  int in = -1, out = -1, err = -1;
};

// How a process's I/O is set up.
class HandlerType {
 public:
  virtual ~HandlerType() = default;
  virtual uint8_t Support() const = 0;
  // Before the process is created.
  virtual Result<> Init() = 0;
  // What crun gives the process: its standard descriptors, and the console socket path.
  virtual lib::ocirt::Stdio ProcessStdio() const = 0;
  virtual std::string ConsoleSocket() const = 0;
  // After the process was created: the agent's ends.
  virtual Result<Descriptors> GetDescriptors() = 0;
  virtual Result<> Resize(uint16_t rows, uint16_t cols) = 0;
  virtual Result<> Close() = 0;
};

// Three pipes.
std::unique_ptr<HandlerType> NewPipeHandlerType();
// A terminal: a console socket in `socket_dir` (a 0700 directory of the agent; the
// socket path must fit 107 bytes) receives the master from crun within one second.
std::unique_ptr<HandlerType> NewTerminalHandlerType(std::string socket_dir);

class StreamHandler {
 public:
  // What Stop does with copies that have not reached the end of the output yet.
  enum class LoopStop {
    kCut,         // ends them where they are (after WhenDrained: at the end)
    kWaitForEnd,  // waits for the end (Stop is then never called from the loop's thread)
  };
  // "a handler type must be provided"; Init's error unchanged. The output is copied on the
  // thread of `loop` (the process's shared loop when null) as it comes: the writers must never
  // wait. Stop ends the copies as `at_stop` says.
  static Result<std::unique_ptr<StreamHandler>> New(std::unique_ptr<HandlerType> type,
                                                    EventLoop* loop = nullptr,
                                                    LoopStop at_stop = LoopStop::kWaitForEnd);
  ~StreamHandler();

  void Add(std::shared_ptr<Stream> stream);
  void Remove(const Stream* stream);
  std::vector<std::shared_ptr<Stream>> Streams() const;
  HandlerType& GetHandlerType() { return *type_; }

  // After the process was created: starts the output copies.
  Result<> Start();
  // After the process ended: waits for the copies to reach the end of the output, closes
  // every stream and the handler type; failures gathered into one error.
  Result<> Stop();
  // Writes client input to the process (serialised; fails once the input is closed).
  Result<> Input(std::string_view data);
  // Writes what the process's input takes now without waiting: the bytes taken (0 when it is
  // full; InputFd becomes writable when it has room again).
  Result<size_t> InputSome(std::string_view data);
  int InputFd();
  // Calls `drained` once every output copy has reached the end of the process's output (at
  // once when they have already, or when there is none); from a copy's thread.
  void WhenDrained(std::function<void()> drained);
  // The output is read again if it was held back and no writer holds it back any more (from
  // any thread: a writer's owner calls it as its reader takes what it held).
  void ReadOn();

 private:
  explicit StreamHandler(std::unique_ptr<HandlerType> type) : type_(std::move(type)) {}
  // On the loop's thread: what `fd` has now; false at its end.
  bool CopySome(int fd, bool error_kind);
  // The copy's watch of its descriptor.
  Result<> watchCopy(int kind);
  // After a chunk: whether reading stops now, a writer holding it back (the watches end until
  // ReadOn).
  bool holdBack();
  bool anyHoldsBack() const;
  void CopyEnded();
  // Hands one chunk of output to every stream's writer of that kind.
  void Fanout(std::string_view chunk, bool error_kind);

  std::unique_ptr<HandlerType> type_;
  mutable std::mutex smu_;  // streams_ only
  std::vector<std::shared_ptr<Stream>> streams_;
  std::mutex out_mu_;  // one fan-out at a time; the order of chunks is kept
  std::mutex in_mu_;
  Descriptors desc_;
  bool started_ = false;
  bool stopped_ = false;
  EventLoop* loop_ = nullptr;
  LoopStop at_stop_ = LoopStop::kCut;
  // The output and the error copy on the loop.
  struct LoopCopy {
    int fd = -1;
    std::atomic<EventLoop::Handle> handle{0};
    std::atomic<bool> ended{false};  // written on the loop's thread only
    bool watched = false;            // under hold_mu_ once started
  };
  LoopCopy loop_copies_[2];
  // Reading held back by a writer; the copies stopped for good (Stop).
  std::mutex hold_mu_;
  bool held_ = false;
  bool copies_stopped_ = false;
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;  // copying_ reached 0
  size_t copying_ = 0;
  bool input_nonblocking_ = false;
  std::function<void()> drained_;
};

// The container log as a stream: one record per complete line,
// "<RFC 3339 local time> stdout F <line>\n" (or stderr), to the file and to followers. A line
// longer than kMaxPendingLine goes out in pieces of that size tagged "P" (partial), its last
// piece tagged "F".
//
// A file that fails a write (its file system full) does not end the log: the log stays attached
// to its relay, counts the records the file missed and tries again at the next records. The
// first write that succeeds again starts with the rest of a record the failure cut, then one
// stderr record saying how many bytes were lost, so the file keeps whole records and says where
// it has a gap. The failure is logged once, and its end once.
class LogStream : public Stream {
 public:
  static constexpr size_t kMaxPendingLine = 16 * 1024;

  // Opens (creating 0600, truncating) the file. A failure of the file is logged through `log`
  // (the process-wide logger when none is given).
  static Result<std::shared_ptr<LogStream>> New(std::string path,
                                                std::optional<logger::Logger> log = {});
  ~LogStream() override;

  Writer* Stdout() override { return &stdout_; }
  Writer* Stderr() override { return &stderr_; }
  Result<> Close() override;
  // Empties the file by reopening it.
  Result<> ReOpen();
  // A follower receives every record written from now on, on the writer's task, under the
  // log's lock: it must not wait. A failed write drops it. The returned function removes it.
  Result<std::function<void()>> AddWatcher(std::unique_ptr<Writer> follower);
  // A reader of the log's file that waits for more when it has read all of it: after each
  // ArmReader, `wake` runs once at the next records written or reopen, and at close whether
  // armed or not; on the writer's task and under the log's lock (it must not wait). Fails once
  // the log is closed.
  Result<uint64_t> AddReader(std::function<void()> wake);
  void ArmReader(uint64_t reader);
  void RemoveReader(uint64_t reader);
  // How many times the file was emptied by ReOpen: a reader that sees it change while it reads
  // starts again from the start of the file now at the path.
  uint64_t Reopens() const { return reopens_.load(std::memory_order_acquire); }
  // Whether Close has run; WaitDone blocks until then.
  bool Done() const;
  void WaitDone() const;

 private:
  class KindWriter : public Writer {
   public:
    KindWriter(LogStream* log, bool error_kind) : log_(log), error_kind_(error_kind) {}
    Result<> Write(std::string_view data) override;
    std::string partial;

   private:
    LogStream* log_;
    bool error_kind_;
  };
  explicit LogStream(std::string path) : path_(std::move(path)) {}
  Result<> WriteRecords(std::string&& records);
  // Under the lock: `records` to the file, after what an earlier failure kept back.
  void writeFileLocked(std::string_view records);
  // Under the lock: `bytes` of records the file missed, failing with `error` (an errno).
  void lostLocked(size_t bytes, int error);
  logger::Logger Log() const { return log_ ? *log_ : logger::GetLogger(); }
  std::function<void()> addWatcherLocked(std::shared_ptr<Writer> follower);
  // Under the lock: the armed readers' wakes, each once.
  void wakeReadersLocked();

  std::string path_;
  mutable std::mutex write_mu_;
  mutable std::condition_variable done_cv_;
  UniqueFd file_;
  std::vector<std::pair<uint64_t, std::shared_ptr<Writer>>> followers_;
  uint64_t next_follower_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> readers_;
  std::vector<uint64_t> armed_;
  std::atomic<uint64_t> reopens_{0};
  std::optional<logger::Logger> log_;
  // The file's failure: the rest of the record a failed write cut (bounded by one record), the
  // bytes of whole records lost since the last note of a loss and the failure that began it,
  // and whether the file is failing (logged at its start and end).
  std::string cut_;
  uint64_t lost_ = 0;
  std::string lost_error_;
  bool failing_ = false;
  uint64_t lost_while_failing_ = 0;
  // Set under the lock once the last records are written; read without it by the file's
  // readers, who ask at every read while the writer holds the lock through its writes and the
  // close's fsync.
  std::atomic<bool> closed_{false};
  KindWriter stdout_{this, false};
  KindWriter stderr_{this, true};
};

// The storage of records a follower took whole (WriteOwned) and has sent, given back for later
// records: the relay then writes into memory already in use instead of pages new to it. A few
// are kept while a log stream is open.
void GiveBackRecords(std::string&& records);

// "%d errors occurred:\n\t* %s\n\t* %s\n\n" (one: "1 error occurred:\n\t* %s\n\n").
inline Error CombineErrors(const std::vector<Error>& e) { return lib::gocompat::MultiError(e); }

}  // namespace ow::iostream
