/*
 * Recognises an image by its leading bytes and, for SIF, decodes the header and descriptor table
 * into memory; in the other direction it lays out and writes a new SIF file. Open probes the kind
 * and calls Load, which keeps the used descriptors once their data is known to lie within the
 * file. Lookups then search that list, and ReadData goes back to the open file. Create writes the
 * objects first, filling the table as offsets become known, then the header and table. Load and
 * Create use the same field offsets, so a layout change must be made in both.
 */
#include "lib/sif/sif.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/base/hex.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::sif {
namespace {

// The length is given because the literal holds a NUL: nine letters plus the NUL make ten bytes,
// where a plain C-string conversion would stop at nine.
constexpr std::string_view kMagic("SIF_MAGIC\0", 10);
// The header fields lie back to back: magic 32 to 41, version 42 to 44, architecture 45 to 47, id
// 48 to 63, then eight 64-bit numbers from 64 to 127, which fills kHeaderSize exactly.
constexpr std::size_t kMagicOffset = 32;
constexpr std::size_t kVersionOffset = 42;
constexpr std::size_t kArchOffset = 45;
constexpr std::size_t kIdOffset = 48;
constexpr std::size_t kNumbersOffset = 64;
// Sanity bound on the descriptor table of a file we read.
constexpr int64_t kMaxDescriptors = 1 << 16;

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + gocompat::ErrnoText(err));
}

// Starts at the highest byte, so the result does not depend on the host's byte order. The cast to
// uint8_t keeps a char above 0x7f from being sign-extended over the bytes already gathered.
int64_t GetI64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int64_t>(v);
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
void PutI64(char* p, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// A NUL-padded text field up to its first NUL.
std::string CText(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Loops because one pread may return fewer bytes than asked. Reaching the end of the file early is
// an error, so success means the buffer is full; a request for zero bytes succeeds without a read.
// pread leaves the file position alone, so calls on the same descriptor do not disturb each other.
Result<> PreadFull(int fd, char* buf, std::size_t n, int64_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (r == 0) return Fail("read " + path + ": unexpected EOF");
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Result<> PwriteFull(int fd, const char* buf, std::size_t n, int64_t offset,
                    const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Copies the whole of `src` to `dst` at `offset`; the number of bytes copied.
Result<int64_t> CopyFile(int src, int dst, int64_t offset, const std::string& src_path,
                         const std::string& dst_path) {
  // Both offsets are advanced by the kernel as it copies, so after a partial copy the fallback
  // loop below resumes where copy_file_range stopped, and in_off is always the number of bytes
  // copied so far.
  loff_t in_off = 0;
  loff_t out_off = offset;
  bool fallback = false;
  while (!fallback) {
    ssize_t n = ::copy_file_range(src, &in_off, dst, &out_off, 1 << 30, 0);
    if (n == 0) return static_cast<int64_t>(in_off);
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files or this kernel cannot do the in-kernel copy, not
    // that the data is bad, so plain reads and writes take over. Other errors end the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      fallback = true;
      break;
    }
    return Fail(OsError("copy", src_path, errno));
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::pread(src, buf.data(), buf.size(), in_off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", src_path, errno));
    }
    if (r == 0) return static_cast<int64_t>(in_off);
    if (auto w = PwriteFull(dst, buf.data(), static_cast<std::size_t>(r), out_off, dst_path); !w)
      return std::unexpected(w.error());
    in_off += r;
    out_off += r;
  }
}

// Rounds up to a multiple of the alignment; a value already on a boundary stays. With 4096, 32176
// becomes 32768. An alignment of 1 or less means none, which also keeps zero out of the division.
int64_t Align(int64_t v, int64_t alignment) {
  if (alignment <= 1) return v;
  return (v + alignment - 1) / alignment * alignment;
}

}  // namespace

// Chosen when the program is compiled, not by asking the running machine. The little-endian
// powerpc64 test has to precede the general one, which would match it too.
std::string_view HostArch() {
#if defined(__x86_64__)
  return "02";
#elif defined(__i386__)
  return "01";
#elif defined(__aarch64__)
  return "04";
#elif defined(__arm__)
  return "03";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "06";
#elif defined(__powerpc64__)
  return "05";
#elif defined(__s390x__)
  return "11";
#elif defined(__riscv) && __riscv_xlen == 64
  return "12";
#else
  return "00";
#endif
}

PartitionInfo Descriptor::Partition() const {
  PartitionInfo p;
  // The fields take 4 + 4 + 3 bytes. A shorter area yields PartitionInfo's defaults, not an error;
  // descriptors from Load always carry the full 384 bytes.
  if (extra.size() < 11) return p;
  p.fs_type = static_cast<FsType>(static_cast<int32_t>(GetU32(extra.data())));
  p.part_type = static_cast<PartType>(static_cast<int32_t>(GetU32(extra.data() + 4)));
  p.arch = CText(extra.data() + 8, 3);
  return p;
}

Result<Image> Image::Open(const std::string& path, bool writable) {
  Image image;
  image.path_ = path;
  struct stat st {};
  // Checked before opening because the open itself can have effects on some kinds of file; the
  // fstat further down repeats the check on what was really opened, since the path may name
  // something else by then.
  if (::stat(path.c_str(), &st) != 0) return Fail(OsError("open", path, errno));
  // Opening a FIFO or a terminal would wait for its other end, or take it over.
  auto openable = [](const struct stat& s) {
    return S_ISDIR(s.st_mode) || S_ISREG(s.st_mode) || S_ISBLK(s.st_mode);
  };
  if (!openable(st)) return Fail(path + " is not a regular file");
  // A directory cannot be opened for writing, so `writable` is dropped for it.
  bool dir = S_ISDIR(st.st_mode);
  // Without blocking, whatever the path names by the time it is opened.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | ((writable && !dir) ? O_RDWR : O_RDONLY);
  image.fd_.Reset(::open(path.c_str(), flags));
  if (!image.fd_) return Fail(OsError("open", path, errno));
  if (::fstat(image.fd_.Get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (!openable(st)) return Fail(path + " is not a regular file");
  // Non-blocking mode was needed only for the open; it is cleared so that users of Fd() get
  // ordinary blocking reads and writes.
  if (int now = ::fcntl(image.fd_.Get(), F_GETFL);
      now < 0 || ::fcntl(image.fd_.Get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
    return Fail(OsError("fcntl", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    image.kind_ = ImageKind::kSandbox;
    return image;
  }
  // Just long enough for the furthest probe, the two ext3 bytes at 1080 and 1081. Each test below
  // also compares n, so a short file is not matched on the zeros that fill the rest.
  char head[1082] = {};
  ssize_t n = ::pread(image.fd_.Get(), head, sizeof(head), 0);
  if (n < 0) return Fail(OsError("read", path, errno));
  if (static_cast<std::size_t>(n) >= kMagicOffset + kMagic.size() &&
      std::string_view(head + kMagicOffset, kMagic.size()) == kMagic) {
    image.kind_ = ImageKind::kSif;
    if (auto loaded = image.Load(); !loaded) return std::unexpected(loaded.error());
    return image;
  }
  if (n >= 4 && std::memcmp(head, "hsqs", 4) == 0) {
    image.kind_ = ImageKind::kSquashfs;
    return image;
  }
  if (n >= 1082 && static_cast<uint8_t>(head[1080]) == 0x53 &&
      static_cast<uint8_t>(head[1081]) == 0xef) {
    image.kind_ = ImageKind::kExt3;
    return image;
  }
  return Fail("image format not recognized");
}

Result<> Image::Load() {
  char h[kHeaderSize];
  // Open needs only 42 bytes to recognise the magic, so a file cut off inside the header gets this
  // far and fails here with an unexpected EOF.
  if (auto r = PreadFull(fd_.Get(), h, sizeof(h), 0, path_); !r) return r;
  header_.launch_script = CText(h, kLaunchScriptSize);
  header_.version = CText(h + kVersionOffset, 3);
  header_.arch = CText(h + kArchOffset, 3);
  std::memcpy(header_.id.data(), h + kIdOffset, 16);
  const char* p = h + kNumbersOffset;
  header_.created_at = GetI64(p);
  header_.modified_at = GetI64(p + 8);
  header_.descriptors_free = GetI64(p + 16);
  header_.descriptors_total = GetI64(p + 24);
  header_.descriptors_offset = GetI64(p + 32);
  header_.descriptors_size = GetI64(p + 40);
  header_.data_offset = GetI64(p + 48);
  header_.data_size = GetI64(p + 56);
  if (header_.version != "01") {
    return Fail("invalid SIF file: unsupported version " + gocompat::Quote(header_.version));
  }
  int64_t total = header_.descriptors_total;
  // The bound is applied before the table is allocated: at most 65536 descriptors of 585 bytes,
  // about 38 MB, whatever count the header claims.
  if (total < 0 || total > kMaxDescriptors || header_.descriptors_offset < 0) {
    return Fail("invalid SIF file: bad descriptor table");
  }
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return Fail(OsError("stat", path_, errno));
  auto table_size = static_cast<std::size_t>(total) * kDescriptorSize;
  if (header_.descriptors_offset + static_cast<int64_t>(table_size) > st.st_size) {
    return Fail("invalid SIF file: descriptor table past the end of the file");
  }
  std::string table(table_size, '\0');
  if (auto r = PreadFull(fd_.Get(), table.data(), table.size(), header_.descriptors_offset, path_);
      !r)
    return r;
  for (int64_t i = 0; i < total; ++i) {
    const char* d = table.data() + i * kDescriptorSize;
    Descriptor desc;
    desc.data_type = static_cast<int32_t>(GetU32(d));
    desc.used = d[4] != 0;
    // Free slots may lie anywhere in the table, so an index into descriptors_ is not a slot
    // number; use the id to name an object.
    if (!desc.used) continue;
    desc.id = GetU32(d + 5);
    // The mark is removed here but kept in link below: a stored group of 0xf0000001 reads as 1,
    // while a link of 0xf0000001 stays as it is and can be told from a link to object 1.
    desc.group_id = GetU32(d + 9) & ~kGroupMask;
    desc.link = GetU32(d + 13);
    desc.offset = GetI64(d + 17);
    desc.size = GetI64(d + 25);
    desc.size_with_padding = GetI64(d + 33);
    desc.created_at = GetI64(d + 41);
    desc.modified_at = GetI64(d + 49);
    desc.uid = GetI64(d + 57);
    desc.gid = GetI64(d + 65);
    desc.name = CText(d + 73, kNameSize);
    desc.extra.assign(d + 73 + kNameSize, kExtraSize);
    // A file cut short (a copy or a download that ended early) keeps descriptors that point
    // at bytes it no longer has: mounting or reading those would fail far from the cause.
    if (desc.offset < 0 || desc.size < 0) {
      return Fail("invalid SIF file: data object " + std::to_string(desc.id) +
                  " has a negative offset or size");
    }
    // Subtracting from the file size cannot overflow once both values are known not to be
    // negative, while offset plus size could. With offset 4096, size 1000 and a file of 5000
    // bytes, 4096 > 4000 and the object is refused. One that ends exactly at the file's end
    // passes.
    if (desc.offset > st.st_size - desc.size) {
      return Fail(
          "invalid SIF file: data object " + std::to_string(desc.id) + " (bytes " +
          std::to_string(desc.offset) + " to " +
          std::to_string(static_cast<uint64_t>(desc.offset) + static_cast<uint64_t>(desc.size)) +
          ") lies past the end of the file (" + std::to_string(st.st_size) +
          " bytes): the file is cut short");
    }
    descriptors_.push_back(std::move(desc));
  }
  return {};
}

Result<Descriptor> Image::PrimaryPartition() const {
  for (const auto& d : descriptors_) {
    if (d.data_type == static_cast<int32_t>(DataType::kPartition) &&
        d.Partition().part_type == PartType::kPrimSys) {
      if (d.offset < 0 || d.size < 0) return Fail("invalid SIF file: bad partition range");
      return d;
    }
  }
  return Fail("no primary system partition found");
}

Result<Descriptor> Image::FindByName(std::string_view name) const {
  for (const auto& d : descriptors_) {
    if (d.name == name) return d;
  }
  return Fail(Error("object not found").WithKind(kErrObjectNotFound));
}

Result<std::string> Image::ReadData(const Descriptor& d, std::size_t limit) const {
  if (d.size < 0 || d.offset < 0) return Fail("invalid SIF file: bad object range");
  // Tested before the buffer is allocated, so the descriptor's size cannot force a large
  // allocation. An object of exactly `limit` bytes is allowed.
  if (static_cast<uint64_t>(d.size) > limit) {
    return Fail("object " + gocompat::Quote(d.name) + " is larger than " + std::to_string(limit) +
                " bytes");
  }
  std::string data(static_cast<std::size_t>(d.size), '\0');
  if (auto r = PreadFull(fd_.Get(), data.data(), data.size(), d.offset, path_); !r)
    return std::unexpected(r.error());
  return data;
}

// Closing an image that is already closed succeeds, so repeated calls do no harm.
Result<> Image::Close() {
  if (!fd_) return {};
  if (int err = fd_.Close(); err != 0) return Fail(OsError("close", path_, err));
  return {};
}

Result<std::array<uint8_t, 16>> NewUUID() {
  std::array<uint8_t, 16> id{};
  std::size_t done = 0;
  while (done < id.size()) {
    ssize_t n = ::getrandom(id.data() + done, id.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + gocompat::ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8,
  // leaving 122 random bits: 0xff becomes 0x4f and 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UUIDText(const std::array<uint8_t, 16>& id) {
  const std::span<const uint8_t> b(id);
  return HexEncode(b.first(4)) + '-' + HexEncode(b.subspan(4, 2)) + '-' +
         HexEncode(b.subspan(6, 2)) + '-' + HexEncode(b.subspan(8, 2)) + '-' +
         HexEncode(b.subspan(10));
}

Result<> Create(const std::string& path, const CreateOptions& options) {
  // All the option checks come before the open, because O_TRUNC would already have emptied an
  // existing file by the time a bad option was found.
  if (options.launch_script.size() > kLaunchScriptSize) {
    return Fail("launch script longer than 32 bytes");
  }
  if (options.descriptor_capacity < static_cast<int64_t>(options.objects.size()) ||
      options.descriptors_offset < static_cast<int64_t>(kHeaderSize)) {
    return Fail("not enough descriptors for " + std::to_string(options.objects.size()) +
                " objects");
  }
  std::string arch = "00";
  bool primary = false;
  for (const auto& o : options.objects) {
    // A name of exactly 128 bytes fills its field without a closing NUL; CText stops at the
    // field's end when reading it back.
    if (o.name.size() > kNameSize)
      return Fail("object name " + gocompat::Quote(o.name) + " too long");
    if (o.type == DataType::kPartition && !o.partition) {
      return Fail("partition " + gocompat::Quote(o.name) + " without partition information");
    }
    if (o.partition && o.partition->arch.size() > 2) {
      return Fail("bad architecture code " + gocompat::Quote(o.partition->arch));
    }
    // The check above has made sure that a partition object has partition information, so it can
    // be dereferenced here.
    if (o.type == DataType::kPartition && o.partition->part_type == PartType::kPrimSys) {
      if (primary) return Fail("only one primary system partition is allowed");
      primary = true;
      arch = o.partition->arch;
    }
  }
  std::array<uint8_t, 16> id{};
  if (options.id) {
    id = *options.id;
  } else {
    auto fresh = NewUUID();
    if (!fresh) return std::unexpected(fresh.error());
    id = *fresh;
  }
  int64_t now = options.time ? *options.time : static_cast<int64_t>(::time(nullptr));

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return Fail(OsError("open", path, errno));
  bool ok = false;
  // Removes the file on each early return below. It holds a reference to `ok`, so setting that at
  // the end disarms it; it is declared after the open has succeeded, so a failed open removes
  // nothing.
  struct Unlink {
    const std::string& path;
    const bool& ok;
    ~Unlink() {
      if (!ok) ::unlink(path.c_str());
    }
  } unlink_on_failure{path, ok};

  const int64_t table_size = options.descriptor_capacity * static_cast<int64_t>(kDescriptorSize);
  const int64_t data_offset = options.descriptors_offset + table_size;
  // Zero-filled, so slots beyond the objects read back as unused, and the owner fields, which are
  // not set below, as 0.
  std::string table(static_cast<std::size_t>(table_size), '\0');
  int64_t end = data_offset;
  int64_t data_size = 0;
  uint32_t next_id = 1;
  for (const auto& o : options.objects) {
    int64_t alignment = o.alignment > 0 ? o.alignment : (o.type == DataType::kPartition ? 4096 : 1);
    // With the default options the table ends at 4096 + 48 * 585 = 32176, so a first partition
    // starts at 32768 after 592 bytes of padding.
    int64_t offset = Align(end, alignment);
    int64_t size = 0;
    // A file name takes precedence over `data` when both are set. Its size is the number of bytes
    // actually copied, not an earlier stat.
    if (!o.file.empty()) {
      UniqueFd src(::open(o.file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!src) return Fail(OsError("open", o.file, errno));
      auto copied = CopyFile(src.Get(), fd.Get(), offset, o.file, path);
      if (!copied) return std::unexpected(copied.error());
      size = *copied;
    } else {
      if (auto w = PwriteFull(fd.Get(), o.data.data(), o.data.size(), offset, path); !w) return w;
      size = static_cast<int64_t>(o.data.size());
    }
    // Ids count from 1 in input order and the slot is the id less one, so a caller can work out in
    // advance the id that another object's link must hold.
    char* d = table.data() + (next_id - 1) * kDescriptorSize;
    PutU32(d, static_cast<uint32_t>(o.type));
    d[4] = 1;
    PutU32(d + 5, next_id);
    // Group 0 is stored without the mark, so it still reads as no group. The link is written as
    // given: a caller that links to a group must set kGroupMask itself.
    PutU32(d + 9, o.group == 0 ? 0 : (o.group | kGroupMask));
    PutU32(d + 13, o.link);
    PutI64(d + 17, offset);
    PutI64(d + 25, size);
    // The padding counted here is the gap before the object, so these values add up to data_size.
    PutI64(d + 33, offset - end + size);
    PutI64(d + 41, now);
    PutI64(d + 49, now);
    std::memcpy(d + 73, o.name.data(), o.name.size());
    if (o.partition) {
      char* extra = d + 73 + kNameSize;
      PutU32(extra, static_cast<uint32_t>(o.partition->fs_type));
      PutU32(extra + 4, static_cast<uint32_t>(o.partition->part_type));
      std::memcpy(extra + 8, o.partition->arch.data(), o.partition->arch.size());
    }
    data_size += offset - end + size;
    end = offset + size;
    ++next_id;
  }

  char h[kHeaderSize] = {};
  std::memcpy(h, options.launch_script.data(), options.launch_script.size());
  std::memcpy(h + kMagicOffset, kMagic.data(), kMagic.size());
  std::memcpy(h + kVersionOffset, "01", 2);
  std::memcpy(h + kArchOffset, arch.data(), arch.size());
  std::memcpy(h + kIdOffset, id.data(), id.size());
  char* p = h + kNumbersOffset;
  PutI64(p, now);
  PutI64(p + 8, now);
  PutI64(p + 16, options.descriptor_capacity - static_cast<int64_t>(options.objects.size()));
  PutI64(p + 24, options.descriptor_capacity);
  PutI64(p + 32, options.descriptors_offset);
  PutI64(p + 40, table_size);
  PutI64(p + 48, data_offset);
  PutI64(p + 56, data_size);

  // Written only now because the table needs each object's final offset and size.
  if (auto w = PwriteFull(fd.Get(), h, sizeof(h), 0, path); !w) return w;
  if (auto w = PwriteFull(fd.Get(), table.data(), table.size(), options.descriptors_offset, path);
      !w)
    return w;
  // Without objects (or with an empty last one) the file still reaches the end of its table.
  if (::ftruncate(fd.Get(), end) != 0) return Fail(OsError("truncate", path, errno));
  // Closed explicitly because a delayed write error can surface at close; only after that does
  // `ok` let the file stay.
  if (int err = fd.Close(); err != 0) return Fail(OsError("close", path, err));
  ok = true;
  return {};
}

}  // namespace ow::lib::sif
