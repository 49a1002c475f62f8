#include "internal/pkg/file/file.h"

#include <algorithm>
#include <array>
#include <string>

namespace ow::file {

namespace {

constexpr std::int64_t kBlockSize = 4096;

Result<> SeekTo(iofunc::ReadSeeker& r, std::int64_t offset) {
  auto pos = r.Seek(offset, iofunc::Whence::kStart);
  if (!pos) return Fail(pos.error());
  return {};
}

}  // namespace

Result<> FindLastNLines(iofunc::ReadSeeker& r, std::uint32_t n) {
  auto end = r.Seek(0, iofunc::Whence::kEnd);
  if (!end) return Fail(Wrap("while getting file offset", end.error()));
  const std::int64_t size = *end;

  std::array<char, kBlockSize> buf;
  std::uint32_t count = 0;
  for (std::int64_t block_end = size; block_end > 0;) {
    const std::int64_t start = std::max<std::int64_t>(block_end - kBlockSize, 0);
    const std::size_t want = static_cast<std::size_t>(block_end - start);

    if (auto pos = r.Seek(start, iofunc::Whence::kStart); !pos) {
      return Fail(Wrap("while moving file cursor", pos.error()));
    }
    std::size_t got = 0;
    bool eof = false;
    while (got < want) {
      iofunc::IoResult res = r.Read(std::span<char>(buf.data() + got, want - got));
      got += std::min(res.n, want - got);
      if (res.err) {
        if (!iofunc::IsEOF(*res.err)) return Fail(Wrap("while reading file", *res.err));
        eof = true;
        break;
      }
    }
    // The stream ended before the block did (it shrank under us): nothing
    // further back can be trusted, so show it whole.
    if (eof && got < want) break;

    for (std::size_t i = want; i-- > 0;) {
      const std::int64_t offset = start + static_cast<std::int64_t>(i);
      // The final byte never separates lines: a trailing newline ends the last one.
      if (offset == size - 1) continue;
      if (buf[i] == '\n' && ++count == n && n != 0) return SeekTo(r, offset + 1);
    }
    block_end = start;
  }
  return SeekTo(r, 0);
}

}  // namespace ow::file
