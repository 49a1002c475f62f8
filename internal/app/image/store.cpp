#include "internal/app/image/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/app/image/oci_puller.h"
#include "internal/app/image/staged_file.h"
#include "internal/pkg/logger/logger.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/registry/answers.h"
#include "lib/sif/sif.h"

namespace ow::image {
namespace {

constexpr std::string_view kDefaultDirectory = "/var/lib/orbweave/image/images";
constexpr std::string_view kDefaultTempDirectory = "/var/lib/orbweave/image/images.tmp";

// "sha256:" and 64 hexadecimal digits of either case.
bool IsImageId(std::string_view name) {
  if (name.size() != 71 || !name.starts_with("sha256:")) return false;
  return std::all_of(name.begin() + 7, name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<> MakeDirectories(const std::string& path) {
  std::string partial;
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + partial + ": " + lib::gocompat::ErrnoText(errno));
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("mkdir " + path + ": not a directory");
  }
  return {};
}

}  // namespace

Result<struct stat> Entry::Stat() const {
  std::shared_lock lock(mu_);
  if (!valid_) return Fail(std::string(kErrEntryNotValid));
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    return Fail("stat " + path_ + ": " + lib::gocompat::ErrnoText(errno));
  }
  return st;
}

Result<> Entry::Remove() {
  std::unique_lock lock(mu_);
  if (!valid_) return {};
  valid_ = false;
  // A failed pull leaves no file: its removal has nothing to delete and still succeeds.
  if (unlink(path_.c_str()) != 0 && !(errno == ENOENT && err_)) {
    return Fail("remove " + path_ + ": " + lib::gocompat::ErrnoText(errno));
  }
  return {};
}

std::pair<gen::ImagePullStatus, std::optional<Error>> Entry::GetStatus() const {
  std::shared_lock lock(mu_);
  return {status_, err_};
}

std::optional<Error> Entry::GetError() const {
  std::shared_lock lock(mu_);
  return err_;
}

void Entry::SetStatus(gen::ImagePullStatus status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

void Entry::SetError(Error error) {
  std::unique_lock lock(mu_);
  err_ = BoundedError(std::move(error));
}

Error BoundedError(Error error) {
  if (error.Text().size() <= kErrorTextLimit) return error;
  Error cut(lib::registry::CutText(error.Text(), kErrorTextLimit), error);
  if (auto code = error.Code()) cut = std::move(cut).WithCode(*code);
  return cut;
}

void Entry::Wait() const {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [this] { return done_; });
}

bool Entry::Done() const {
  std::lock_guard lock(done_mu_);
  return done_;
}

void Entry::MarkDone() {
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Entry::RunPull(const ContextPtr& ctx, const Request& request,
                    const std::shared_ptr<const Entry>& predecessor) {
  SetStatus(gen::IMAGE_PULL_STATUS_STARTED);
  // A removed entry of the same image may still be writing the same path.
  if (predecessor) predecessor->Wait();
  std::shared_ptr<Puller> p;
  {
    std::shared_lock lock(mu_);
    p = p_;
  }
  if (auto r = p->Pull(ctx, *request, path_); !r) SetError(std::move(r.error()));
  {
    std::unique_lock lock(mu_);
    valid_ = true;
  }
  SetStatus(gen::IMAGE_PULL_STATUS_FINISHED);
}

StoreOpt OptSetStorePath(const std::string& directory) {
  return [directory](Store& s) -> Result<> {
    s.path_ = (std::filesystem::path(directory) / "images").string();
    s.temp_path_ = (std::filesystem::path(directory) / "images.tmp").string();
    return {};
  };
}

Result<std::unique_ptr<Store>> Store::NewStore(const std::vector<StoreOpt>& options) {
  std::unique_ptr<Store> s(new Store());
  for (const auto& option : options) {
    if (auto r = option(*s); !r) return Fail(std::move(r.error()));
  }
  if (s->path_.empty()) s->path_ = std::string(kDefaultDirectory);
  if (s->temp_path_.empty()) s->temp_path_ = std::string(kDefaultTempDirectory);
  if (auto r = MakeDirectories(s->path_); !r) return Fail(std::move(r.error()));
  if (auto r = s->ClearTemporaryDirectory(); !r) return Fail(std::move(r.error()));
  if (auto r = s->DiscoverEntries(); !r) return Fail(std::move(r.error()));
  return s;
}

Store::~Store() {
  std::unique_lock lock(tasks_mu_);
  for (auto& [task, cancel] : cancels_) cancel();
  tasks_cv_.wait(lock, [this] { return cancels_.empty(); });
}

Result<> Store::DiscoverEntries() {
  std::vector<std::string> names;
  {
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return Fail("open " + path_ + ": " + lib::gocompat::ErrnoText(errno));
    while (const dirent* d = readdir(dir)) names.emplace_back(d->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::lock_guard lock(m_);
  for (const auto& name : names) {
    // What a pull of a killed run was writing: never whole, never served.
    if (name.starts_with(kStagedPrefix)) {
      const std::string path = (std::filesystem::path(path_) / name).string();
      if (unlink(path.c_str()) == 0) {
        logger::Info("Removed the partial image of an interrupted pull",
                     logger::String("path", path));
      }
      continue;
    }
    if (!IsImageId(name)) continue;
    const std::string path = (std::filesystem::path(path_) / name).string();
    // A stored file that is no SIF image must not keep the agent from starting.
    auto image = lib::sif::Image::Open(path);
    if (!image || image->Kind() != lib::sif::ImageKind::kSif) {
      logger::Warn("Skipped stored file that is not a SIF image", logger::String("path", path),
                   logger::String("error", image ? "not a SIF image" : image.error().Text()));
      continue;
    }
    (void)image->Close();
    auto e = std::make_shared<Entry>(name, path);
    e->valid_ = true;
    e->status_ = gen::IMAGE_PULL_STATUS_FINISHED;
    e->done_ = true;
    entries_[name] = std::move(e);
  }
  return {};
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether process `pid` works in the directory `dir` is, as this process sees it (`own`): an
// argument names something under the path, and that path leads the process, in its own mount
// namespace and root, to this very directory. A process of another agent whose directory has
// the same path text is not one.
bool WorksUnder(const std::string& pid, const std::string& dir, const struct stat& own) {
  UniqueFd fd(open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string cmdline;
  char buf[4096];
  ssize_t n;
  while (cmdline.size() < (64 << 10) && (n = read(fd.Get(), buf, sizeof buf)) > 0) {
    cmdline.append(buf, static_cast<std::size_t>(n));
  }
  if (cmdline.find(dir + "/") == std::string::npos) return false;
  struct stat seen {};
  return stat(("/proc/" + pid + "/root" + dir).c_str(), &seen) == 0 && SameFile(seen, own);
}

// The processes an earlier run left working in `dir`.
std::vector<std::string> ProcessesLeftIn(const std::string& dir, const struct stat& own) {
  std::vector<std::string> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    if (WorksUnder(d->d_name, dir, own)) out.emplace_back(d->d_name);
  }
  closedir(proc);
  return out;
}

}  // namespace

Result<> Store::ClearTemporaryDirectory() {
  // A run killed mid-pull may have left its download running into this directory. The set is
  // taken while the store is made, before this run can start a pull; each process is signalled
  // through a descriptor of its own and checked again through it, so that a pid reused in the
  // meantime is never hit, and waited for until it has ended.
  if (auto r = MakeDirectories(temp_path_); !r) return r;
  struct stat own {};
  std::vector<UniqueFd> ending;
  if (stat(temp_path_.c_str(), &own) == 0) {
    for (const std::string& pid : ProcessesLeftIn(temp_path_, own)) {
      UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid), 0)));
      if (!pidfd) continue;
      if (WorksUnder(pid, temp_path_, own) &&
          syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0) == 0) {
        logger::Info("Ended a pull process of an earlier run", logger::Int("pid", std::stoi(pid)));
        ending.push_back(std::move(pidfd));
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& pidfd : ending) {
    pollfd p{pidfd.Get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (void)poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(temp_path_, ec)) {
    std::error_code remove_ec;
    std::filesystem::remove_all(e.path(), remove_ec);
    if (remove_ec) {
      return Fail("remove " + e.path().string() + ": " + remove_ec.message());
    }
  }
  return {};
}

Result<> CheckImageId(std::string_view id) {
  if (!lib::registry::IsSha256Digest(id)) {
    return Fail("invalid image id " + lib::gocompat::Quote(id) +
                ": not \"sha256:\" and 64 lower-case hexadecimal digits");
  }
  return {};
}

Result<std::shared_ptr<Puller>> ChoosePuller(const std::vector<std::shared_ptr<Puller>>& pullers,
                                             std::string_view uri) {
  auto p = FindPuller(pullers, uri);
  if (!p) return Fail("image uri " + lib::gocompat::Quote(uri) + " of unregistered scheme");
  return p;
}

std::pair<EntryPtr, bool> Store::CreateOrGetEntry(const std::string& id) {
  std::lock_guard lock(m_);
  if (auto it = entries_.find(id); it != entries_.end()) return {it->second, false};
  auto e = std::make_shared<Entry>(id, (std::filesystem::path(path_) / id).string());
  entries_[id] = e;
  return {e, true};
}

void Store::StartPull(const EntryPtr& entry, std::shared_ptr<Puller> puller, const ContextPtr& ctx,
                      const Request& request) {
  std::shared_ptr<const Entry> predecessor;
  {
    std::lock_guard lock(m_);
    if (auto it = draining_.find(entry->ID()); it != draining_.end()) {
      if (!it->second->Done()) predecessor = it->second;
      draining_.erase(it);
    }
  }
  {
    std::unique_lock lock(entry->mu_);
    entry->p_ = std::move(puller);
  }
  auto [task_ctx, cancel] = ctx->WithCancel();
  std::uint64_t task = 0;
  {
    std::lock_guard lock(tasks_mu_);
    task = next_task_++;
    cancels_[task] = cancel;
  }
  // Ends the pull's entry once its pull has run, or could not run.
  auto end = [this, entry, task] {
    // A pull whose helper something else killed, or that failed before bytes proved the id,
    // says nothing of the image: its waiters have the error, the next pull tries again. It
    // leaves the store before they wake, so that none of them finds it there.
    if (auto err = entry->GetError();
        err && (err->Is(kErrHelperKilled) || err->Is(kErrNotOfTheImage))) {
      std::lock_guard lock(m_);
      if (auto it = entries_.find(entry->ID()); it != entries_.end() && it->second == entry) {
        entries_.erase(it);
      }
    }
    entry->MarkDone();
    std::lock_guard lock(tasks_mu_);
    cancels_.erase(task);
    if (cancels_.empty()) tasks_cv_.notify_all();
  };
  StartDetached(
      [entry, task_ctx = task_ctx, request, predecessor, end] {
        entry->RunPull(task_ctx, request, predecessor);
        end();
      },
      [&](const Error& refused) {
        // No thread for the pull: its waiters have the error and the image is not kept as failed.
        logger::Warn("image pull refused", logger::String("id", entry->ID()),
                     logger::String("error", refused.Text()));
        entry->SetError(
            Error("unable to pull image: " + refused.Text()).WithKind(kErrNotOfTheImage));
        entry->SetStatus(gen::IMAGE_PULL_STATUS_FINISHED);
        end();
      });
}

Store::Outcome Store::Pull(const ContextPtr& ctx, std::shared_ptr<Puller> puller,
                           const Request& request) {
  auto id = puller->Id(ctx, *request);
  if (!id) return {nullptr, BoundedError(std::move(id.error()))};
  if (auto r = CheckImageId(*id); !r) return {nullptr, std::move(r.error())};
  auto [entry, created] = CreateOrGetEntry(*id);
  if (created) StartPull(entry, std::move(puller), ctx, request);
  entry->Wait();
  return {entry, entry->GetError()};
}

Result<EntryPtr> Store::Get(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return Fail(std::string(kErrEntryDoesNotExist));
  return it->second;
}

Result<> Store::Remove(std::string_view id) {
  EntryPtr e;
  {
    std::lock_guard lock(m_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return Fail(std::string(kErrEntryDoesNotExist));
    e = std::move(it->second);
    entries_.erase(it);
    if (!e->Done()) draining_[e->ID()] = e;
  }
  return e->Remove();
}

std::vector<std::string> Store::List() const {
  std::lock_guard lock(m_);
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, e] : entries_) ids.push_back(id);
  return ids;
}

}  // namespace ow::image
