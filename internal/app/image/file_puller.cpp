/*
 * Brings a SIF image from a local path to the destination the caller names. The id is derived from
 * the path text alone, while the pull opens the source, requires a regular SIF file and copies it
 * through a staged file. The staged file is committed only after the whole copy succeeded and both
 * descriptors are closed.
 */
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/app/image/puller.h"
#include "internal/app/image/staged_file.h"
#include "internal/pkg/override/copy.h"
#include "lib/base/hex.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/sif/sif.h"

namespace ow::image {

std::string Sha256Id(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return "sha256:" + HexEncode(digest);
}

std::string FilePuller::GetSource(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  return std::string(uri);
}

Result<std::string> FilePuller::Id(const ContextPtr&, gen::ImagePullRequest& request) {
  return Sha256Id(GetSource(request.uri()));
}

Result<> FilePuller::Pull(const ContextPtr&, gen::ImagePullRequest& request,
                          const std::string& destination) {
  const std::string source = GetSource(request.uri());
  // A FIFO or a device is never opened for good: only a regular file is read.
  UniqueFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Fail("open " + source + ": " + lib::gocompat::ErrnoText(errno));
  struct stat st {};
  if (fstat(in.Get(), &st) != 0) {
    return Fail("stat " + source + ": " + lib::gocompat::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(source + " is not a regular file");
  // Non-blocking mode is there so that opening a FIFO returns at once; the copy itself reads in
  // blocking mode.
  if (int flags = fcntl(in.Get(), F_GETFL);
      flags < 0 || fcntl(in.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail("fcntl " + source + ": " + lib::gocompat::ErrnoText(errno));
  }
  // Anything else in the store would stop the next start-up scan from finding it.
  {
    auto image = lib::sif::Image::Open(source);
    if (!image) return Fail(Wrap(source + " is not a SIF image", image.error()));
    // Opening without an error is not enough, the kind must match too.
    if (image->Kind() != lib::sif::ImageKind::kSif) {
      return Fail(source + " is not a SIF image");
    }
  }
  StagedFile staged(destination);
  UniqueFd out(open(staged.Path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Fail("open " + destination + ": " + lib::gocompat::ErrnoText(errno));
  // A file that was already there keeps no wider mode.
  (void)fchmod(out.Get(), 0600);
  override::FdReader r(in.Get());
  override::FdWriter w(out.Get());
  auto copied = override::Copy(w, r);
  out.Reset();
  in.Reset();
  if (!copied) {
    unlink(destination.c_str());
    return Fail(std::move(copied.error()));
  }
  return staged.Commit();
}

}  // namespace ow::image
