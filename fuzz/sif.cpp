// SIF files as a user or a registry hands them over: header, descriptors, the primary partition,
// objects by name, and the content of every object.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/sif/sif.h"

namespace sif = ow::lib::sif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives in memory: nothing to clean up, whatever happens.
  static const int fd = ::memfd_create("image.sif", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
    std::abort();
  }
  auto image = sif::Image::Open(path);
  if (!image || image->Kind() != sif::ImageKind::kSif) return 0;
  const sif::Header& header = image->GetHeader();
  if (static_cast<int64_t>(image->Descriptors().size()) > header.descriptors_total) std::abort();
  if (auto primary = image->PrimaryPartition()) {
    if (primary->data_type != static_cast<int32_t>(sif::DataType::kPartition)) std::abort();
    (void)primary->Partition();
  }
  for (const sif::Descriptor& d : image->Descriptors()) {
    if (!d.used) std::abort();
    // The first object of a name is found by it.
    auto found = image->FindByName(d.name);
    if (!found || found->name != d.name) std::abort();
    (void)d.Partition();
    // Every object read holds exactly its size; the ones past the file's end fail (an empty
    // one reads as empty wherever it is).
    auto content = image->ReadData(d, 1 << 20);
    if (content && static_cast<int64_t>(content->size()) != d.size) std::abort();
    if (content && d.size > 0 &&
        static_cast<uint64_t>(d.offset) + static_cast<uint64_t>(d.size) > size) {
      std::abort();
    }
  }
  auto missing = image->FindByName("no object has this name \x01");
  if (missing || !missing.error().Is(sif::kErrObjectNotFound)) std::abort();
  return 0;
}
