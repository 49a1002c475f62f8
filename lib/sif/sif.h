// SIF (Singularity Image Format) images: reading their header, descriptors and data objects, and
// writing new ones.
//
// A SIF file is a 128-byte global header, a table of fixed-size descriptors (585 bytes each) and
// the data objects the descriptors point at. All numbers are little-endian. Besides SIF files the
// reader recognises the other image kinds a user may hand over (a bare squashfs or ext3 image,
// a directory) so that callers can say what they got.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::lib::sif {

inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kDescriptorSize = 585;
inline constexpr std::size_t kLaunchScriptSize = 32;
inline constexpr std::size_t kNameSize = 128;
inline constexpr std::size_t kExtraSize = 384;
// Group identifiers and group links are stored with this mark set.
inline constexpr uint32_t kGroupMask = 0xf0000000;
inline constexpr uint32_t kDefaultGroup = 1;

enum class DataType : int32_t {
  kDeffile = 0x4001,
  kEnvVar = 0x4002,
  kLabels = 0x4003,
  kPartition = 0x4004,
  kSignature = 0x4005,
  kGenericJSON = 0x4006,
  kGeneric = 0x4007,
  kCryptoMessage = 0x4008,
  kSBOM = 0x4009,
};

enum class FsType : int32_t {
  kSquash = 1,
  kExt3 = 2,
  kImmuObj = 3,
  kRaw = 4,
  kEncryptedSquash = 5
};
enum class PartType : int32_t { kSystem = 1, kPrimSys = 2, kData = 3, kOverlay = 4 };

// The SIF architecture code of the processor this program is built for ("02" for x86-64, "00"
// when the processor has none).
std::string_view HostArch();

struct Header {
  std::string launch_script;  // up to 32 bytes
  std::string version;        // "01"
  std::string arch;           // "00" when no primary partition sets it
  std::array<uint8_t, 16> id{};
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t descriptors_free = 0;
  int64_t descriptors_total = 0;
  int64_t descriptors_offset = 0;
  int64_t descriptors_size = 0;
  int64_t data_offset = 0;
  int64_t data_size = 0;
};

// The partition fields of a descriptor's extra area.
struct PartitionInfo {
  FsType fs_type = FsType::kSquash;
  PartType part_type = PartType::kPrimSys;
  std::string arch;  // "02"
};

struct Descriptor {
  int32_t data_type = 0;
  bool used = false;
  uint32_t id = 0;
  uint32_t group_id = 0;  // without kGroupMask; 0 for none
  uint32_t link = 0;      // as stored (a group link keeps kGroupMask)
  int64_t offset = 0;
  int64_t size = 0;
  int64_t size_with_padding = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string name;   // up to the first NUL
  std::string extra;  // all 384 bytes

  // The partition fields; only meaningful for DataType::kPartition.
  PartitionInfo Partition() const;
};

enum class ImageKind { kSif, kSquashfs, kExt3, kSandbox };

// Kind of the error FindByName gives for a missing object (match with Error::Is).
inline constexpr std::string_view kErrObjectNotFound = "sif.ErrObjectNotFound";

// An opened image. A SIF image holds its header and the used descriptors; other kinds only
// their kind and open file.
class Image {
 public:
  // Opens `path` for reading (and writing when `writable`), close-on-exec. Fails for a missing
  // file and for a file or directory that is none of the kinds above ("image format not
  // recognized"), and for a damaged SIF file.
  static Result<Image> Open(const std::string& path, bool writable = false);

  ImageKind Kind() const { return kind_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }
  const Header& GetHeader() const { return header_; }
  // The used descriptors in table order.
  const std::vector<Descriptor>& Descriptors() const { return descriptors_; }

  // The primary system partition: "no primary system partition found" when there is none.
  Result<Descriptor> PrimaryPartition() const;
  // The first used object called `name`; an error of kind kErrObjectNotFound when none is.
  Result<Descriptor> FindByName(std::string_view name) const;
  // An object's content; objects above `limit` bytes are refused.
  Result<std::string> ReadData(const Descriptor& d, std::size_t limit = 64 << 20) const;

  // Closes the file now.
  Result<> Close();

 private:
  Image() = default;
  Result<> Load();

  ImageKind kind_ = ImageKind::kSif;
  std::string path_;
  UniqueFd fd_;
  Header header_;
  std::vector<Descriptor> descriptors_;
};

// One data object of a new image: its content is `data`, or the whole file at `file` read from
// its start.
struct ObjectInput {
  DataType type = DataType::kGeneric;
  std::string name;
  uint32_t group = kDefaultGroup;  // 0 for none
  uint32_t link = 0;
  std::string data;
  std::string file;
  // Alignment of the object's offset; 0 means 4096 for partitions and 1 for the others.
  int64_t alignment = 0;
  std::optional<PartitionInfo> partition;
};

struct CreateOptions {
  std::string launch_script = "#!/usr/bin/env run-singularity\n";
  // A random version-4 identifier when unset.
  std::optional<std::array<uint8_t, 16>> id;
  // Seconds since the epoch; now when unset.
  std::optional<int64_t> time;
  int64_t descriptor_capacity = 48;
  int64_t descriptors_offset = 4096;
  std::vector<ObjectInput> objects;
};

// Writes a new SIF file at `path` (mode 0755 under the process umask, truncating a file already
// there). A primary system partition sets the header's architecture; two of them are refused.
// A failed write leaves no file at `path`.
Result<> Create(const std::string& path, const CreateOptions& options);

// A random version-4 UUID.
Result<std::array<uint8_t, 16>> NewUUID();
// Canonical text form: 8-4-4-4-12 lower-case hexadecimal digits.
std::string UUIDText(const std::array<uint8_t, 16>& id);

}  // namespace ow::lib::sif
