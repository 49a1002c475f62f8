#include "internal/pkg/iostream/iostream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "internal/pkg/socket/socket.h"
#include "lib/base/hex.h"
#include "lib/base/random.h"
#include "lib/gocompat/gocompat.h"

namespace ow::iostream {
namespace {

// Large chunks keep the relay's system calls per byte low; the process's output pipes are
// widened to match.
constexpr size_t kBufferSize = 256 * 1024;
constexpr int kPipeSize = 1 << 20;

using lib::gocompat::ErrnoText;

// A writer to a pipe or socket whose reader went away must fail, not end the agent.
void IgnoreSigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

class WrapperStream : public Stream {
 public:
  WrapperStream(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err,
                std::function<Result<>()> closer)
      : out_(std::move(out)), err_(std::move(err)), closer_(std::move(closer)) {}
  Writer* Stdout() override { return out_.get(); }
  Writer* Stderr() override { return err_.get(); }
  Result<> Close() override { return closer_ ? closer_() : Result<>(); }

 private:
  std::shared_ptr<Writer> out_, err_;
  std::function<Result<>()> closer_;
};

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<> FdWriter::Write(std::string_view data) { return WriteAll(fd_.Get(), data); }

std::shared_ptr<Stream> NewStream(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err,
                                  std::function<Result<>()> closer) {
  return std::make_shared<WrapperStream>(std::move(out), std::move(err), std::move(closer));
}

// ---- handler types ----

namespace {

class PipeHandlerType : public HandlerType {
 public:
  uint8_t Support() const override { return kInputStream | kOutputStream | kErrorStream; }
  Result<> Init() override {
    int p[3][2];
    for (int i = 0; i < 3; ++i) {
      if (::pipe2(p[i], O_CLOEXEC) != 0) {
        int err = errno;
        for (int k = 0; k < i; ++k) ::close(p[k][0]), ::close(p[k][1]);
        return Fail(ErrnoText(err));
      }
    }
    // Best effort: an unprivileged limit on pipe sizes only costs speed.
    ::fcntl(p[1][1], F_SETPIPE_SZ, kPipeSize);
    ::fcntl(p[2][1], F_SETPIPE_SZ, kPipeSize);
    proc_in_.Reset(p[0][0]);
    in_.Reset(p[0][1]);
    out_.Reset(p[1][0]);
    proc_out_.Reset(p[1][1]);
    err_.Reset(p[2][0]);
    proc_err_.Reset(p[2][1]);
    return {};
  }
  lib::ocirt::Stdio ProcessStdio() const override {
    return {proc_in_.Get(), proc_out_.Get(), proc_err_.Get()};
  }
  std::string ConsoleSocket() const override { return ""; }
  Result<Descriptors> GetDescriptors() override {
    proc_in_.Reset();
    proc_out_.Reset();
    proc_err_.Reset();
    return Descriptors{in_.Get(), out_.Get(), err_.Get()};
  }
  Result<> Resize(uint16_t, uint16_t) override { return {}; }
  Result<> Close() override {
    std::vector<Error> errors;
    proc_in_.Reset();
    proc_out_.Reset();
    proc_err_.Reset();
    for (UniqueFd* fd : {&in_, &out_, &err_}) {
      int rc = fd->Valid() ? fd->Close() : EINVAL;
      if (rc != 0) errors.emplace_back(ErrnoText(rc));
    }
    if (!errors.empty()) return Fail(CombineErrors(errors));
    return {};
  }

 private:
  UniqueFd in_, out_, err_, proc_in_, proc_out_, proc_err_;
};

// 2 * `n` random hexadecimal digits.
std::string RandomHex(size_t n) {
  std::mt19937_64& rng = ThreadRandom();
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(rng() & 0xff);
  return HexEncode(bytes);
}

class TerminalHandlerType : public HandlerType {
 public:
  explicit TerminalHandlerType(std::string dir) : dir_(std::move(dir)) {}
  ~TerminalHandlerType() override { RemoveSocket(); }
  uint8_t Support() const override { return kInputStream | kOutputStream; }
  Result<> Init() override {
    path_ = dir_ + "/console-" + RandomHex(8) + ".sock";
    sockaddr_un addr{};
    if (path_.size() > sizeof(addr.sun_path) - 1) {
      return Fail("console socket path too long: " + path_);
    }
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) return Fail("socket: " + ErrnoText(errno));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      listener_.Reset();
      return Fail("bind " + path_ + ": " + ErrnoText(err));
    }
    bound_ = true;
    if (::listen(listener_.Get(), 1) != 0) {
      int err = errno;
      RemoveSocket();
      return Fail("listen " + path_ + ": " + ErrnoText(err));
    }
    return {};
  }
  lib::ocirt::Stdio ProcessStdio() const override { return {}; }
  std::string ConsoleSocket() const override { return path_; }
  Result<Descriptors> GetDescriptors() override {
    auto master = ReceiveMaster();
    RemoveSocket();
    if (!master) return Fail(master.error());
    master_ = std::move(*master);
    return Descriptors{master_.Get(), master_.Get(), -1};
  }
  Result<> Resize(uint16_t rows, uint16_t cols) override {
    winsize ws{rows, cols, 0, 0};
    if (!master_ || ::ioctl(master_.Get(), TIOCSWINSZ, &ws) != 0) {
      return Fail(ErrnoText(master_ ? errno : EBADF));
    }
    return {};
  }
  Result<> Close() override {
    RemoveSocket();
    if (master_) {
      int rc = master_.Close();
      if (rc != 0) return Fail(ErrnoText(rc));
    }
    return {};
  }

 private:
  Result<UniqueFd> ReceiveMaster() {
    pollfd pfd{listener_.Get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, 1000);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return Fail("while reading unix socket: i/o timeout");
    UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return Fail("while reading unix socket: " + ErrnoText(errno));
    timeval tv{1, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto passed = socket::ReceiveFds(conn.Get());
    if (!passed) return Fail("while reading unix socket: " + passed.error().Text());
    if (passed->control_messages == 0) return Fail("no control message found");
    if (passed->fds.empty()) {
      return Fail("while receiving file descriptors: " + ErrnoText(EINVAL));
    }
    return std::move(passed->fds[0]);
  }
  void RemoveSocket() {
    listener_.Reset();
    if (bound_) {
      ::unlink(path_.c_str());
      bound_ = false;
    }
  }

  std::string dir_, path_;
  UniqueFd listener_, master_;
  bool bound_ = false;
};

}  // namespace

std::unique_ptr<HandlerType> NewPipeHandlerType() { return std::make_unique<PipeHandlerType>(); }
std::unique_ptr<HandlerType> NewTerminalHandlerType(std::string socket_dir) {
  return std::make_unique<TerminalHandlerType>(std::move(socket_dir));
}

// ---- StreamHandler ----

Result<std::unique_ptr<StreamHandler>> StreamHandler::New(std::unique_ptr<HandlerType> type,
                                                          EventLoop* loop, LoopStop at_stop) {
  if (!type) return Fail("a handler type must be provided");
  if (loop == nullptr) loop = EventLoop::Shared();
  if (loop == nullptr) return Fail("no event loop to copy the output on");
  IgnoreSigpipe();
  if (auto r = type->Init(); !r) return Fail(r.error());
  std::unique_ptr<StreamHandler> handler(new StreamHandler(std::move(type)));
  handler->loop_ = loop;
  handler->at_stop_ = at_stop;
  return handler;
}

StreamHandler::~StreamHandler() {
  if (started_ && !stopped_) (void)Stop();
}

void StreamHandler::Add(std::shared_ptr<Stream> stream) {
  std::lock_guard lock(smu_);
  streams_.push_back(std::move(stream));
}

void StreamHandler::Remove(const Stream* stream) {
  std::lock_guard lock(smu_);
  auto it = std::find_if(streams_.begin(), streams_.end(),
                         [&](const auto& s) { return s.get() == stream; });
  if (it != streams_.end()) streams_.erase(it);
}

std::vector<std::shared_ptr<Stream>> StreamHandler::Streams() const {
  std::lock_guard lock(smu_);
  return streams_;
}

Result<> StreamHandler::Start() {
  auto desc = type_->GetDescriptors();
  if (!desc) {
    started_ = true;
    (void)Stop();
    return Fail(desc.error());
  }
  desc_ = *desc;
  started_ = true;
  uint8_t support = type_->Support();
  const bool out = (support & kOutputStream) && desc_.out >= 0;
  const bool err = (support & kErrorStream) && desc_.err >= 0;
  {
    std::lock_guard lock(drain_mu_);
    copying_ = (out ? 1 : 0) + (err ? 1 : 0);
  }
  for (int i = 0; i < 2; ++i) {
    const bool error_kind = i == 1;
    const int fd = error_kind ? (err ? desc_.err : -1) : (out ? desc_.out : -1);
    if (fd < 0) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    loop_copies_[i].fd = fd;
    Result<> watched;
    {
      std::lock_guard lock(hold_mu_);
      watched = watchCopy(i);
    }
    if (!watched) {
      {
        std::lock_guard lock(drain_mu_);
        copying_ = 0;
      }
      (void)Stop();
      return Fail(watched.error());
    }
  }
  return {};
}

Result<> StreamHandler::watchCopy(int kind) {
  LoopCopy& copy = loop_copies_[kind];
  const int fd = copy.fd;
  const bool error_kind = kind == 1;
  auto watched = loop_->Watch(fd, EPOLLIN, [this, fd, error_kind, &copy](uint32_t) {
    if (!copy.ended && CopySome(fd, error_kind)) return;
    // At the end the descriptor stays readable: its watch ends (on a later round when
    // it is not known yet). Its handle stays, so that Stop waits for this run to be over.
    if (const EventLoop::Handle h = copy.handle.load(); h != 0) loop_->Unwatch(h);
    if (!copy.ended) {
      copy.ended = true;
      CopyEnded();
    }
  });
  if (!watched) return Fail(watched.error());
  copy.handle = *watched;
  copy.watched = true;
  return {};
}

bool StreamHandler::anyHoldsBack() const {
  std::lock_guard lock(smu_);
  for (const auto& stream : streams_) {
    for (Writer* w : {stream->Stdout(), stream->Stderr()}) {
      if (w != nullptr && w->HoldsBack()) return true;
    }
  }
  return false;
}

bool StreamHandler::holdBack() {
  std::lock_guard lock(hold_mu_);
  if (!held_) {
    if (!anyHoldsBack()) return false;
    held_ = true;
  }
  // No watch while held: a pipe whose writer has gone stays readable (and hung up), which a
  // watch would report without end.
  // (The handles stay: Stop's Unwatch of them waits for a run of theirs still under way.)
  for (LoopCopy& copy : loop_copies_) {
    if (!copy.watched) continue;
    copy.watched = false;
    if (const EventLoop::Handle h = copy.handle.load(); h != 0) loop_->Unwatch(h);
  }
  return true;
}

void StreamHandler::ReadOn() {
  std::lock_guard lock(hold_mu_);
  if (!held_ || copies_stopped_ || anyHoldsBack()) return;
  held_ = false;
  for (int i = 0; i < 2; ++i) {
    LoopCopy& copy = loop_copies_[i];
    if (copy.fd < 0 || copy.ended || copy.watched) continue;
    // (No watch to be had now: still held, tried again at the next ReadOn.)
    if (!watchCopy(i)) held_ = true;
  }
}

bool StreamHandler::CopySome(int fd, bool error_kind) {
  // Every copy on the loop runs on its one thread: one buffer serves them all.
  static thread_local std::string buffer(kBufferSize, '\0');
  // A few reads at a time, so that one busy process does not hold the loop.
  for (int round = 0; round < 4; ++round) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    Fanout(std::string_view(buffer.data(), static_cast<size_t>(n)), error_kind);
    if (holdBack()) return true;
  }
  return true;
}

void StreamHandler::Fanout(std::string_view chunk, bool error_kind) {
  std::lock_guard out_lock(out_mu_);
  std::vector<const Stream*> failed;
  // One copy for every writer that keeps chunks (the clients'), made for the first of them; a
  // single one gets its own.
  const auto& streams = Streams();
  size_t keeping = 0;
  for (const auto& stream : streams) {
    Writer* w = error_kind ? stream->Stderr() : stream->Stdout();
    if (w != nullptr && w->KeepsChunks() && ++keeping > 1) break;
  }
  SharedBytes shared;
  for (const auto& stream : streams) {
    Writer* w = error_kind ? stream->Stderr() : stream->Stdout();
    if (w == nullptr) continue;
    Result<> r;
    if (w->KeepsChunks() && keeping == 1) {
      r = w->WriteOwned(std::string(chunk));
    } else if (w->KeepsChunks()) {
      if (!shared) shared = std::make_shared<const SharedChunk>(std::string(chunk), this);
      r = w->WriteShared(shared);
    } else {
      r = w->Write(chunk);
    }
    if (!r) failed.push_back(stream.get());
  }
  // A failing writer is dropped; the others keep getting every chunk.
  for (const Stream* s : failed) Remove(s);
}

void StreamHandler::CopyEnded() {
  std::function<void()> drained;
  {
    std::lock_guard lock(drain_mu_);
    if (copying_ > 0 && --copying_ == 0) {
      drained = std::move(drained_);
      drain_cv_.notify_all();
    }
  }
  if (drained) drained();
}

void StreamHandler::WhenDrained(std::function<void()> drained) {
  {
    std::lock_guard lock(drain_mu_);
    if (!started_ || copying_ > 0) {
      drained_ = std::move(drained);
      return;
    }
  }
  drained();
}

Result<> StreamHandler::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  if (at_stop_ == LoopStop::kWaitForEnd && !loop_->InLoop()) {
    std::unique_lock lock(drain_mu_);
    drain_cv_.wait(lock, [&] { return copying_ == 0; });
  }
  {
    std::lock_guard lock(hold_mu_);
    copies_stopped_ = true;
  }
  for (LoopCopy& copy : loop_copies_) {
    if (const EventLoop::Handle h = copy.handle.exchange(0); h != 0) loop_->Unwatch(h);
  }
  std::vector<Error> errors;
  for (const auto& stream : Streams()) {
    Remove(stream.get());
    if (auto r = stream->Close(); !r) errors.push_back(r.error());
  }
  {
    std::lock_guard lock(in_mu_);
    if (auto r = type_->Close(); !r) errors.push_back(r.error());
    desc_ = {};
  }
  if (!errors.empty()) return Fail(CombineErrors(errors));
  return {};
}

int StreamHandler::InputFd() {
  std::lock_guard lock(in_mu_);
  return (type_->Support() & kInputStream) ? desc_.in : -1;
}

Result<size_t> StreamHandler::InputSome(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (!(type_->Support() & kInputStream) || desc_.in < 0) return Fail("input is closed");
  if (!input_nonblocking_) {
    const int flags = ::fcntl(desc_.in, F_GETFL);
    if (flags >= 0) ::fcntl(desc_.in, F_SETFL, flags | O_NONBLOCK);
    input_nonblocking_ = true;
  }
  size_t taken = 0;
  while (taken < data.size()) {
    ssize_t n = ::write(desc_.in, data.data() + taken, data.size() - taken);
    if (n >= 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return Fail("write: " + ErrnoText(errno));
  }
  return taken;
}

Result<> StreamHandler::Input(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (!(type_->Support() & kInputStream) || desc_.in < 0) return Fail("input is closed");
  while (!data.empty()) {
    ssize_t n = ::write(desc_.in, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("write: " + ErrnoText(errno));
    pollfd pfd{desc_.in, POLLOUT, 0};
    (void)::poll(&pfd, 1, -1);
  }
  return {};
}

// ---- LogStream ----

namespace {

// A log path a caller named may be anything: a final link is not followed, and only a regular
// file is written (a pipe or a device is neither truncated nor kept).
Result<UniqueFd> OpenLogFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return Fail("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  if (::ftruncate(fd.Get(), 0) != 0) return Fail("truncate " + path + ": " + ErrnoText(errno));
  return fd;
}

// Writes as much of `data` as the file takes: the bytes written and, when not all, why (errno).
std::pair<size_t, int> WriteSome(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, errno};
    if (n == 0) return {done, ENOSPC};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

// Record buffers of the chunks of every log stream: freed memory handed back to the system and
// touched again costs a page fault per page, more than the records' own copy. Kept: a few, of
// the sizes a large chunk needs, and none once no log stream is open.
class RecordBuffers {
 public:
  static RecordBuffers& Get() {
    // Never destroyed: a log stream may end after the statics, at the agent's exit.
    static auto* pool = new RecordBuffers;
    return *pool;
  }
  void Opened() {
    std::lock_guard lock(mu_);
    ++open_;
  }
  void Closed() {
    std::vector<std::string> gone;
    std::lock_guard lock(mu_);
    if (--open_ == 0) gone.swap(spare_);
  }
  // A buffer for records of a chunk of `chunk` bytes, empty.
  std::string Take(size_t chunk) {
    std::string out;
    // Each line gains its time and kind (about 45 bytes); short lines may still grow it.
    const size_t want = chunk + chunk / 2 + 64;
    if (want >= kMin) {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        out = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (out.capacity() < want) out.reserve(want);
    return out;
  }
  void GiveBack(std::string&& buffer) {
    if (buffer.capacity() < kMin || buffer.capacity() > kMax) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (open_ > 0 && spare_.size() < kKept) spare_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKept = 4;
  static constexpr size_t kMin = 64 * 1024;
  static constexpr size_t kMax = 1 << 20;
  std::mutex mu_;
  std::vector<std::string> spare_;
  size_t open_ = 0;
};

// Appends one record, `prefix` (time, kind and tag), `a` and `b` (the line) and a newline, in
// place: one size check and three copies, the buffer doubling when it must grow.
void AppendRecord(std::string& out, std::string_view prefix, std::string_view a,
                  std::string_view b) {
  const size_t size = out.size();
  const size_t need = prefix.size() + a.size() + b.size() + 1;
  if (out.capacity() - size < need) out.reserve(std::max(out.capacity() * 2, size + need));
  out.resize_and_overwrite(size + need, [&](char* p, size_t n) {
    p += size;
    for (std::string_view part : {prefix, a, b}) {
      if (part.empty()) continue;
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    *p = '\n';
    return n;
  });
}

// The time, kind and tag of a record: "<time> stdout F ".
std::string RecordPrefix(std::string_view time, bool error_kind, bool partial) {
  std::string out;
  out.reserve(time.size() + 10);
  out += time;
  out += error_kind ? " stderr " : " stdout ";
  out += partial ? "P " : "F ";
  return out;
}

}  // namespace

void GiveBackRecords(std::string&& records) { RecordBuffers::Get().GiveBack(std::move(records)); }

Result<std::shared_ptr<LogStream>> LogStream::New(std::string path,
                                                  std::optional<logger::Logger> logger) {
  auto fd = OpenLogFile(path);
  if (!fd) return Fail(std::move(fd.error()));
  std::shared_ptr<LogStream> log(new LogStream(std::move(path)));
  log->file_ = std::move(*fd);
  log->log_ = std::move(logger);
  RecordBuffers::Get().Opened();
  return log;
}

LogStream::~LogStream() {
  if (!closed_) (void)Close();
}

Result<> LogStream::KindWriter::Write(std::string_view data) {
  // All records of one chunk are written at once, with one time.
  std::string records;
  std::string full, piece;  // the records' prefixes, made with the first record
  auto append = [&](std::string_view a, std::string_view b, bool partial_record) {
    if (full.empty()) {
      const std::string time =
          lib::gocompat::FormatRFC3339NanoLocal(std::chrono::system_clock::now());
      full = RecordPrefix(time, error_kind_, false);
      piece = RecordPrefix(time, error_kind_, true);
      records = RecordBuffers::Get().Take(data.size());
    }
    AppendRecord(records, partial_record ? piece : full, a, b);
  };
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? data.size() : nl;
    // A full piece of a line that goes on is a partial record: what is held stays bounded,
    // and the line's last piece (its newline seen) is the full one.
    while (partial.size() + (end - pos) > kMaxPendingLine) {
      const size_t take = kMaxPendingLine - partial.size();
      append(partial, data.substr(pos, take), true);
      partial.clear();
      pos += take;
    }
    if (nl == std::string_view::npos) {
      partial.append(data.substr(pos));
      break;
    }
    if (!partial.empty() || nl > pos) append(partial, data.substr(pos, nl - pos), false);
    partial.clear();
    pos = nl + 1;
  }
  if (records.empty()) return {};
  return log_->WriteRecords(std::move(records));
}

Result<> LogStream::WriteRecords(std::string&& records) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("log stream is closed");
  // A failure of the file is the log's own to make good (the relay would drop a writer that
  // failed, and the log with it): it is counted and tried again at the next records.
  writeFileLocked(records);
  wakeReadersLocked();
  // One follower takes the records themselves, several share them.
  SharedBytes shared;
  if (followers_.size() > 1) shared = std::make_shared<const SharedChunk>(std::move(records), this);
  for (size_t i = 0; i < followers_.size();) {
    Writer& w = *followers_[i].second;
    const bool ok =
        shared ? w.WriteShared(shared).has_value() : w.WriteOwned(std::move(records)).has_value();
    if (ok) {
      ++i;
    } else {
      followers_.erase(followers_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  RecordBuffers::Get().GiveBack(std::move(records));  // unless a follower took them
  return {};
}

void LogStream::writeFileLocked(std::string_view records) {
  if (!file_) return;
  const int fd = file_.Get();
  if (!cut_.empty() || lost_ > 0) {
    // Tagged as the agent's in the text, in the form every record has (readers parse it).
    std::string note;
    if (lost_ > 0) {
      // With the time of the records it goes before (each begins with its time), so that times
      // in the file keep their order.
      const std::string time =
          records.empty() ? lib::gocompat::FormatRFC3339NanoLocal(std::chrono::system_clock::now())
                          : std::string(records.substr(0, records.find(' ')));
      AppendRecord(note, RecordPrefix(time, true, false),
                   "vuzuvivoz: " + std::to_string(lost_) + " bytes of log records lost (",
                   lost_error_ + ")");
    }
    // The room for all of it first, where the file system can say: a disk with a few bytes free
    // would otherwise take a note and fail the records after it, again and again.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t want = static_cast<off_t>(cut_.size() + note.size() + records.size());
    int reserved = 0;
    do {
      reserved = at < 0 ? 0 : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, want);
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return lostLocked(records.size(), errno);
    }
    if (!cut_.empty()) {
      const auto [n, error] = WriteSome(fd, cut_);
      cut_.erase(0, n);
      if (!cut_.empty()) return lostLocked(records.size(), error);
    }
    if (!note.empty()) {
      const auto [n, error] = WriteSome(fd, note);
      if (n < note.size()) {
        if (n > 0) {
          // The note is on its way: what is lost from now on is counted afresh.
          cut_.assign(note, n);
          lost_ = 0;
        }
        return lostLocked(records.size(), error);
      }
      lost_ = 0;
    }
  }
  const auto [n, error] = WriteSome(fd, records);
  if (n < records.size()) {
    size_t kept = n;
    if (n > 0 && records[n - 1] != '\n') {
      // The rest of the record the failure cut goes first next time: the file keeps whole
      // records for its readers, who read on from where they are.
      const size_t end = records.find('\n', n);
      cut_.assign(records.substr(n, end + 1 - n));
      kept = end + 1;
    }
    return lostLocked(records.size() - kept, error);
  }
  if (failing_) {
    failing_ = false;
    Log().Info("container log writes succeed again", logger::String("path", path_),
               logger::Uint("lost_bytes", lost_while_failing_));
    lost_while_failing_ = 0;
  }
}

void LogStream::lostLocked(size_t bytes, int error) {
  if (lost_ == 0) lost_error_ = "write: " + ErrnoText(error);
  lost_ += bytes;
  lost_while_failing_ += bytes;
  if (failing_) return;
  failing_ = true;
  Log().Warn("container log write failed: records are counted as lost until writes succeed",
             logger::String("path", path_), logger::String("error", ErrnoText(error)));
}

Result<> LogStream::Close() {
  std::vector<Error> errors;
  std::unique_lock lock(write_mu_);
  if (closed_) return Fail("log stream is closed");
  std::string rest;
  std::string time = lib::gocompat::FormatRFC3339NanoLocal(std::chrono::system_clock::now());
  if (!stderr_.partial.empty()) {
    AppendRecord(rest, RecordPrefix(time, true, false), stderr_.partial, {});
  }
  if (!stdout_.partial.empty()) {
    AppendRecord(rest, RecordPrefix(time, false, false), stdout_.partial, {});
  }
  stderr_.partial.clear();
  stdout_.partial.clear();
  // What a failure kept back gets its last try too.
  if (!rest.empty() || !cut_.empty() || lost_ > 0) writeFileLocked(rest);
  if (file_ && (!cut_.empty() || lost_ > 0)) {
    errors.emplace_back(std::to_string(cut_.size() + lost_) +
                        " bytes of log records lost: " + lost_error_);
  }
  if (!rest.empty()) {
    for (auto& f : followers_) (void)f.second->Write(rest);
  }
  // Every record is in the file: its readers may end now. The fsync (as long as the disk
  // takes) holds none of them, nor a reader arming meanwhile.
  UniqueFd file = std::move(file_);
  auto followers = std::move(followers_);
  followers_.clear();
  closed_.store(true, std::memory_order_release);
  // Every reader learns of the end, armed or not.
  for (auto& [key, wake] : readers_) wake();
  armed_.clear();
  RecordBuffers::Get().Closed();
  lock.unlock();
  if (file) {
    if (::fsync(file.Get()) != 0) errors.emplace_back(ErrnoText(errno));
    if (int rc = file.Close(); rc != 0) errors.emplace_back(ErrnoText(rc));
  } else {
    errors.emplace_back(ErrnoText(EINVAL));
  }
  followers.clear();  // each sends what it has queued, bounded in time
  done_cv_.notify_all();
  if (!errors.empty()) return Fail(CombineErrors(errors));
  return {};
}

Result<> LogStream::ReOpen() {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("log stream is closed");
  if (file_) {
    if (::fsync(file_.Get()) != 0) return Fail(ErrnoText(errno));
    if (int rc = file_.Close(); rc != 0) return Fail(ErrnoText(rc));
  }
  // Counted before the file is emptied: a reader that read any of the new file sees it.
  reopens_.fetch_add(1, std::memory_order_release);
  auto fd = OpenLogFile(path_);
  wakeReadersLocked();
  // What the emptied file missed is gone with it; a failure still going on shows again.
  cut_.clear();
  lost_ = 0;
  if (!fd) return Fail(std::move(fd.error()));
  file_ = std::move(*fd);
  return {};
}

Result<std::function<void()>> LogStream::AddWatcher(std::unique_ptr<Writer> follower) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("log stream is closed");
  return addWatcherLocked(std::shared_ptr<Writer>(std::move(follower)));
}

Result<uint64_t> LogStream::AddReader(std::function<void()> wake) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("log stream is closed");
  const uint64_t key = next_follower_++;
  readers_.emplace(key, std::move(wake));
  return key;
}

void LogStream::ArmReader(uint64_t reader) {
  std::lock_guard lock(write_mu_);
  if (std::find(armed_.begin(), armed_.end(), reader) == armed_.end()) armed_.push_back(reader);
}

void LogStream::RemoveReader(uint64_t reader) {
  std::function<void()> gone;
  std::lock_guard lock(write_mu_);
  std::erase(armed_, reader);
  if (auto it = readers_.find(reader); it != readers_.end()) {
    gone = std::move(it->second);
    readers_.erase(it);
  }
}

void LogStream::wakeReadersLocked() {
  for (uint64_t key : armed_) {
    if (auto it = readers_.find(key); it != readers_.end()) it->second();
  }
  armed_.clear();
}

std::function<void()> LogStream::addWatcherLocked(std::shared_ptr<Writer> follower) {
  uint64_t key = next_follower_++;
  followers_.emplace_back(key, std::move(follower));
  return [this, key] {
    std::shared_ptr<Writer> gone;
    std::lock_guard l(write_mu_);
    if (closed_) return;
    auto it = std::find_if(followers_.begin(), followers_.end(),
                           [&](const auto& f) { return f.first == key; });
    if (it != followers_.end()) {
      gone = std::move(it->second);
      followers_.erase(it);
    }
  };
}

bool LogStream::Done() const { return closed_.load(std::memory_order_acquire); }

void LogStream::WaitDone() const {
  std::unique_lock lock(write_mu_);
  done_cv_.wait(lock, [&] { return closed_.load(); });
}

}  // namespace ow::iostream
