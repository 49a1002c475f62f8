// Gob streams as a peer's node metadata arrives, and as streams of every field kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lib/gob/gob.h"
#include "tests/support/gob_test_records.h"

namespace gob = ow::lib::gob;

namespace {

// Reads values of T until the stream ends or breaks; each value read must survive encoding and
// decoding again unchanged.
template <class T>
void Values(std::span<const uint8_t> data, bool in_two_pieces) {
  gob::Decoder decoder;
  const size_t half = in_two_pieces ? data.size() / 2 : data.size();
  decoder.Append(data.first(half));
  bool appended_rest = !in_two_pieces;
  for (int i = 0; i < 8; ++i) {
    T value{};
    const size_t before = decoder.Buffered();
    auto r = decoder.Decode(value);
    if (!r) {
      if (r.error().Is(gob::kTruncated) && !appended_rest) {
        decoder.Append(data.subspan(half));
        appended_rest = true;
        continue;
      }
      if (decoder.Buffered() == before) return;
      continue;
    }
    gob::TypeRegistry registry;
    auto again = gob::Encode(value, registry);
    if (!again) std::abort();
    T back{};
    if (!gob::Decode(*again, back) || !(back == value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Values<gob::testing::NodeMeta>(in, false);
  Values<gob::testing::NodeMeta>(in, true);
  Values<gob::testing::Rank0>(in, false);
  Values<gob::testing::Sink>(in, false);
  Values<std::vector<std::string>>(in, false);
  return 0;
}
