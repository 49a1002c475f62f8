// The requests of the local socket: one record of words, the host first.
#include "cmd/rankrelay/relay.h"
#include "internal/pkg/util/encoding/encoding.h"

namespace ow::rankrelay {

Result<std::vector<std::string>> ParseRequest(std::span<const std::uint8_t> data) {
  std::vector<std::string> request;
  if (auto ok = util::encoding::DecodeRecord(data, request); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (request.empty()) return Fail("it names no host");
  return request;
}

}  // namespace ow::rankrelay
