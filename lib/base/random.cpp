/*
 * Keeps one engine per thread, its 64-bit seed joined from two device draws, so callers need no
 * lock.
 */
#include "lib/base/random.h"

#include <cstdint>
#include <memory>

namespace ow {

std::mt19937_64& ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) {
    std::random_device device;
    engine = std::make_unique<std::mt19937_64>((static_cast<uint64_t>(device()) << 32) ^ device());
  }
  return *engine;
}

}  // namespace ow
