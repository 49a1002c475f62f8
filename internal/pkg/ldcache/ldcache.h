// Reader of the dynamic linker's cache of shared libraries (/etc/ld.so.cache in
// glibc's format, with or without the old-format part in front): hands each ELF
// library's architecture flags, name and path to a caller's filter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/iofunc/io.h"
#include "lib/base/error.h"

namespace ow::ldcache {

// Architecture flags of a library (the byte masked by 0xff00 of its entry's flags).
inline constexpr int32_t kArchMask = 0xff00;

// (architecture flags, library name, library path) -> whether the path is wanted.
// The texts are views into the reader's buffers, valid only during the call.
using LookupFilter = std::function<bool(int32_t, std::string_view, std::string_view)>;

struct libcEntry {
  int32_t flags = 0;
  uint32_t key = 0;    // absolute file offset of the name
  uint32_t value = 0;  // absolute file offset of the path
};

// One cache over a seekable stream, which it reads but never closes. Moves the
// stream's position: one task at a time.
class Cache {
 public:
  // Reads the headers and the entry table.
  static Result<Cache> New(iofunc::ReadSeeker& rs);
  // The paths the filter accepted, in entry order. An absent filter gives none.
  Result<std::vector<std::string>> Lookup(const LookupFilter& filter);

  const std::vector<libcEntry>& Entries() const { return entries_; }

 private:
  explicit Cache(iofunc::ReadSeeker& rs) : rs_(&rs) {}
  Result<> init();

  iofunc::ReadSeeker* rs_;
  std::vector<libcEntry> entries_;
  int64_t size_ = 0;
};

// The flags of the architecture the agent was built for (0x0300 on x86-64).
Result<int32_t> CurrentArch();
// The flags of a Go-style architecture name ("386", "amd64", "arm64", ...); -1 and
// "unknown architecture" for any other.
std::pair<int32_t, std::optional<Error>> FromMachineArch(std::string_view arch);

}  // namespace ow::ldcache
