// A pulled image is written under a temporary name in the store's directory and renamed to its
// identifier only once it is whole: a pull that is killed, crashes or loses power leaves no
// partial image under an image's name, only a temporary file that the next start-up removes.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::image {

// Names of the store's temporary files begin with this; no identifier does.
inline constexpr std::string_view kStagedPrefix = ".pull-";

class StagedFile {
 public:
  // A new temporary name beside `destination`.
  explicit StagedFile(std::string destination);
  // Removes the temporary file unless it was committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Where the puller writes.
  const std::string& Path() const { return path_; }
  // Takes the written file when it opens as a whole SIF image, flushes it to disk and renames
  // it to the destination; otherwise the error, and the temporary file goes.
  Result<> Commit();

 private:
  std::string destination_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace ow::image
