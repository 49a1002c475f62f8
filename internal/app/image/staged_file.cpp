/*
 * Lets an image be written under a temporary name and gives it its final name only once it is
 * known to be whole. Commit checks the staged file, syncs it and renames it over the destination;
 * without a successful rename the destructor deletes it.
 */
#include "internal/app/image/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/sif/sif.h"

namespace ow::image {
namespace {

Error OsError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + lib::gocompat::ErrnoText(errno));
}

}  // namespace

StagedFile::StagedFile(std::string destination) : destination_(std::move(destination)) {
  const std::filesystem::path dest(destination_);
  // The staged file sits in the destination's own directory, because a rename cannot cross file
  // systems. The random suffix is padded to 16 hex digits, so 255 becomes 00000000000000ff, and
  // keeps pulls of one image apart.
  path_ = (dest.parent_path() / (std::string(kStagedPrefix) + dest.filename().string() + "-" +
                                 fmt::format("{:016x}", ThreadRandom()())))
              .string();
}

StagedFile::~StagedFile() {
  if (!committed_) unlink(path_.c_str());
}

Result<> StagedFile::Commit() {
  {
    auto image = lib::sif::Image::Open(path_);
    if (!image) return Fail(Wrap("pulled image is not a whole SIF image", image.error()));
    if (image->Kind() != lib::sif::ImageKind::kSif) {
      return Fail("pulled image is not a whole SIF image: image format not recognized");
    }
    // Its bytes reach the disk before its name does.
    if (fsync(image->Fd()) != 0) return Fail(OsError("sync", path_));
  }
  if (rename(path_.c_str(), destination_.c_str()) != 0) {
    return Fail(OsError("rename", path_));
  }
  // Set right after the rename: the staged name no longer exists, so the destructor has nothing to
  // delete.
  committed_ = true;
  const std::string dir = std::filesystem::path(destination_).parent_path().string();
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the new name durable. A failure is ignored because the image is
  // already in place.
  if (d) (void)fsync(d.Get());
  return {};
}

}  // namespace ow::image
