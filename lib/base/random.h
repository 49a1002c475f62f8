// A pseudo-random generator per thread, for choices that need no secrecy (identifiers of
// spans and temporary names, gossip targets).
#pragma once

#include <random>

namespace ow {

// The calling thread's generator, seeded from std::random_device on the thread's first call.
// It lives on the heap: in static thread-local storage its 2.5 KB would be cleared in every
// thread the process starts.
std::mt19937_64& ThreadRandom();

}  // namespace ow
