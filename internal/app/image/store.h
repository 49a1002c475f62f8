// The node image store: one SIF file per image in one directory, named by the
// image's identifier, and in memory one entry per image with the state of its
// pull. At most one background pull runs per entry; its outcome (the file or
// the error) stays until the image is removed.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/app/image/puller.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace ow::image {

inline constexpr std::string_view kErrEntryDoesNotExist = "entry does not exist";
inline constexpr std::string_view kErrEntryNotValid = "entry does not contain valid data";

using Request = std::shared_ptr<gen::ImagePullRequest>;

class Entry {
 public:
  Entry(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}

  const std::string& ID() const { return id_; }
  const std::string& Path() const { return path_; }
  // The file's facts once the entry is valid, else kErrEntryNotValid.
  Result<struct stat> Stat() const;
  // Deletes the file when valid; nothing while the pull runs.
  Result<> Remove();
  std::pair<gen::ImagePullStatus, std::optional<Error>> GetStatus() const;
  std::optional<Error> GetError() const;
  // Blocks until the pull task has ended (at once for entries found at start-up).
  void Wait() const;
  bool Done() const;

 private:
  friend class Store;
  void SetStatus(gen::ImagePullStatus status);
  void SetError(Error error);
  void MarkDone();
  // The background task, but for its done signal: the store sets that once it has dealt with
  // the outcome.
  void RunPull(const ContextPtr& ctx, const Request& request,
               const std::shared_ptr<const Entry>& predecessor);

  const std::string id_;
  const std::string path_;
  mutable std::shared_mutex mu_;
  bool valid_ = false;
  gen::ImagePullStatus status_ = gen::IMAGE_PULL_STATUS_UNSPECIFIED;
  std::optional<Error> err_;
  std::shared_ptr<Puller> p_;

  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
};

using EntryPtr = std::shared_ptr<Entry>;

class Store;
using StoreOpt = std::function<Result<>(Store&)>;
// The store directory is `directory` joined with "images", the pulls' temporary directory
// `directory` joined with "images.tmp" (a name of the store's own: start-up empties it).
StoreOpt OptSetStorePath(const std::string& directory);

class Store {
 public:
  static Result<std::unique_ptr<Store>> NewStore(const std::vector<StoreOpt>& options);
  // Ends the background pulls still running (their child programs and transfers are
  // cancelled) and waits for them.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The pulls' own temporary directory (beside the store directory), emptied at start-up.
  const std::string& TempPath() const { return temp_path_; }

  struct Outcome {
    EntryPtr entry;              // set when an entry was found or made
    std::optional<Error> error;  // its cached error, or why there is no entry
  };
  // Makes sure the image of the request's URI is stored by `puller` and waits for its pull
  // task.
  Outcome Pull(const ContextPtr& ctx, std::shared_ptr<Puller> puller, const Request& request);
  Result<EntryPtr> Get(std::string_view id) const;
  Result<> Remove(std::string_view id);
  std::vector<std::string> List() const;

  // The existing entry (false), or a new one (true) whose puller the caller attaches
  // with StartPull.
  std::pair<EntryPtr, bool> CreateOrGetEntry(const std::string& id);
  // Attaches `puller` to a new entry and starts its background task under `ctx`.
  void StartPull(const EntryPtr& entry, std::shared_ptr<Puller> puller, const ContextPtr& ctx,
                 const Request& request);

 private:
  Store() = default;
  Result<> DiscoverEntries();
  Result<> ClearTemporaryDirectory();

  friend StoreOpt OptSetStorePath(const std::string& directory);
  std::string path_;
  std::string temp_path_;
  mutable std::mutex m_;
  std::unordered_map<std::string, EntryPtr> entries_;
  // Entries removed while their pull ran: a new pull of the same image waits for them.
  std::unordered_map<std::string, EntryPtr> draining_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::uint64_t next_task_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> cancels_;  // of running tasks
};

// The longest error text of a pull: it reaches the client as its call's status, which must fit
// in the call's metadata whatever registries and tools said.
inline constexpr std::size_t kErrorTextLimit = 2048;
// `error`, its text cut to kErrorTextLimit (both ends kept) when longer.
Error BoundedError(Error error);

// An identifier a puller gave names the image's file: only "sha256:" and 64 lower-case
// hexadecimal digits pass, so that no identifier can name a path of its own.
Result<> CheckImageId(std::string_view id);

// The store's choice of puller and templating of credentials, before an entry exists.
Result<std::shared_ptr<Puller>> ChoosePuller(const std::vector<std::shared_ptr<Puller>>& pullers,
                                             std::string_view uri);

}  // namespace ow::image
