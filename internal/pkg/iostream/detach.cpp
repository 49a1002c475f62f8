/*
 * Copies src to dst until src returns zero bytes, a call fails or the detach keys arrive.
 */
#include "internal/pkg/iostream/detach.h"

#include <vector>

namespace ow::iostream {

Error DetachError() { return Error("detached from container").WithKind(kDetachError); }

Result<> CopyDetachable(const WriteFunc& dst, const ReadFunc& src, std::string keys,
                        std::int64_t* written) {
  if (!dst || !src) return Fail("src/dst reader/writer nil");
  if (keys.empty()) keys = "\x10\x11";
  std::int64_t total = 0;
  // Every exit from the loop passes through here, so the byte count is reported on failure as well
  // as on success.
  const auto done = [&](Result<> r) {
    if (written != nullptr) *written = total;
    return r;
  };
  std::vector<char> buffer(32 * 1024);
  std::string pending;  // bytes of a key sequence matched so far, plus the last read
  std::size_t matched = 0;
  while (true) {
    auto n = src(buffer.data(), buffer.size());
    if (!n) return done(Fail(n.error()));
    if (*n == 0) return done({});
    // Only one-byte reads can match. With two keys, the first is held back and the second ends the
    // copy, so neither reaches dst; any other input sends the held byte along in the same write.
    if (*n == 1 && buffer[0] == keys[matched]) {
      pending.push_back(buffer[0]);
      if (++matched == keys.size()) return done(Fail(DetachError()));
      continue;
    }
    pending.append(buffer.data(), *n);
    matched = 0;
    auto w = dst(pending);
    if (!w) return done(Fail(w.error()));
    total += static_cast<std::int64_t>(*w);
    if (*w != pending.size()) return done(Fail("short write"));
    pending.clear();
  }
}

}  // namespace ow::iostream
