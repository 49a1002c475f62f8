// The container log's tail: the start of its last N records, found backwards over a stream that
// reads a few bytes at a time, checked against a plain forward scan. Records are lines, partial
// ("P") and full ("F") ones alike. The input: N (two bytes), the most one read returns (one
// byte, 0 for any amount), then the log, where 0xff and a two-byte count stands for that many
// bytes of a record's text, so that short inputs make records around the 4 KiB and 16 KiB marks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/iofunc/io.h"

namespace iofunc = ow::iofunc;

namespace {

class ShortReads final : public iofunc::ReadSeeker {
 public:
  ShortReads(std::string data, size_t most) : data_(std::move(data)), most_(most) {}
  iofunc::IoResult Read(std::span<char> buf) override {
    if (pos_ >= static_cast<int64_t>(data_.size())) return {0, iofunc::ErrEOF()};
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
    if (most_ > 0) n = std::min(n, most_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, std::nullopt};
  }
  ow::Result<int64_t> Seek(int64_t offset, iofunc::Whence whence) override {
    const int64_t base = whence == iofunc::Whence::kStart     ? 0
                         : whence == iofunc::Whence::kCurrent ? pos_
                                                              : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return ow::Fail("seek: invalid argument");
    pos_ = base + offset;
    return pos_;
  }
  int64_t Position() const { return pos_; }

 private:
  std::string data_;
  size_t most_;
  int64_t pos_ = 0;
};

// Where the last `n` lines start, by a forward scan: a final newline ends the last line.
size_t ReferenceStart(const std::string& log, uint32_t n) {
  std::vector<size_t> ends;
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i] == '\n') ends.push_back(i);
  }
  if (n == 0 || ends.size() < n) return 0;
  return ends[ends.size() - n] + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t n = static_cast<uint32_t>(data[0]) << 8 | data[1];
  const size_t most = data[2];
  std::string log;
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == 0xff && i + 2 < size) {
      const size_t count = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
      log.append(count, static_cast<char>('a' + count % 26));
      i += 2;
    } else {
      log.push_back(static_cast<char>(data[i]));
    }
  }
  const size_t want = ReferenceStart(log, n);
  ShortReads rs(log, most);
  if (!ow::file::FindLastNLines(rs, n)) std::abort();
  if (rs.Position() != static_cast<int64_t>(want)) std::abort();
  return 0;
}
