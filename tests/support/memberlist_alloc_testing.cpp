/*
 * Counts heap bytes by replacing the global operator new and delete: new adds a block's usable
 * size to a live total and lifts the peak, delete subtracts the same measure, and the accessors
 * read both.
 */
#include "tests/support/memberlist_alloc_testing.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ow::lib::memberlist::testing {
namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Add(size_t n) {
  size_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop stops once another thread has stored one at least
  // as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

size_t AllocatedBytes() { return g_live.load(); }

void ResetAllocationPeak() { g_peak.store(g_live.load()); }

size_t AllocationPeak() { return g_peak.load(); }

}  // namespace ow::lib::memberlist::testing

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  ow::lib::memberlist::testing::Add(malloc_usable_size(p));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  ow::lib::memberlist::testing::g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }
