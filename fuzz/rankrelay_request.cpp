// The messages of rankrelay's local request socket, as a process of the container sends them
// (the remote-shell agent, or anything else that connects): a request read back after encoding
// is the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "cmd/rankrelay/relay.h"
#include "internal/pkg/util/encoding/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = ow::rankrelay::ParseRequest(std::span<const uint8_t>(data, size));
  if (!request) return 0;
  if (request->empty()) std::abort();
  auto bytes = ow::util::encoding::EncodeRecord(*request);
  if (!bytes) std::abort();
  auto again = ow::rankrelay::ParseRequest(*bytes);
  if (!again || *again != *request) std::abort();
  return 0;
}
