// A small persistent key-value store that keeps each value in a file of its
// own: one directory per namespace under a root, one file per key, the file
// holding exactly the value bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::persistence {

// Kind of ErrNotExist, for matching with Error::Is.
inline constexpr std::string_view kErrNotExist = "persistence.ErrNotExist";

// The error of Get and Delete for a key without a file: "key does not exist".
const Error& ErrNotExist();

// Keys are file names: an empty key, ".", "..", a key with '/' or NUL, and the
// names the store uses for its own temporary files are refused.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<> Delete(std::string_view key) = 0;
  virtual Result<std::string> Get(std::string_view key) = 0;
  // Every key, in the order the directory yields them (not sorted).
  virtual Result<std::vector<std::string>> List() = 0;
  // Replaces the key's value whole: a crash of the process leaves the old
  // value or the new one, never a mix. Not flushed to disk: a crash of the
  // machine may lose the write. A new file gets mode 0600 (less the umask); an
  // existing one keeps its mode.
  virtual Result<> Set(std::string_view key, std::string_view value) = 0;
};

// A store whose directory is `root` joined with `name_space`, created with
// mode 0700 (and any missing parents) when nothing is there. The store keeps
// no state beyond that path, so it may be used from several threads; callers
// order operations on the same key.
Result<std::unique_ptr<Store>> NewStore(std::string_view root, std::string_view name_space);

}  // namespace ow::persistence
