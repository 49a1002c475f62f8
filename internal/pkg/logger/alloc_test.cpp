// Counts heap allocations around logging calls: a dropped entry must cost none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "internal/pkg/logger/logger.h"

namespace {

// The gate and the counter are shared by the whole program, so an allocation on another thread
// also counts while the gate is open.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

// Common path of the replaced operator new forms. An `align` of 0 means that the caller asked for
// no special alignment.
void* Allocate(std::size_t size, std::size_t align = 0) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which would be taken for exhausted memory below.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128. Smaller alignments are already met by
  // malloc.
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacing the global operators catches allocations made inside the logger and the standard
// library too, not just those written in this test.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
// Not inlined: GCC 12 would pair the inlined free with operator new and warn falsely.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// free accepts memory from both malloc and aligned_alloc, so no form of delete needs to know which
// one supplied it.
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using ow::logger::Duration;
using ow::logger::Err;
using ow::logger::Int;
using ow::logger::Logger;
using ow::logger::String;

// Time stands still, so sampling cannot depend on how long a loop takes to run.
class FixedClock final : public ow::logger::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(1'700'000'000s);
  }
};

// Keeps a count only, so that the sink itself allocates nothing.
class CountingSink final : public ow::logger::Sink {
 public:
  ow::Result<> Write(std::string_view) override {
    ++writes;
    return {};
  }
  ow::Result<> Sync() override { return {}; }
  long writes = 0;
};

// Counts for the length of a scope. The counter is cleared before the gate opens, and tests copy
// the result into an outer variable before the scope ends, so that what the EXPECT macros allocate
// is left out.
struct Counted {
  Counted() {
    g_allocations = 0;
    g_counting = true;
  }
  ~Counted() { g_counting = false; }
  long Allocations() const { return g_allocations.load(); }
};

Logger Production(std::shared_ptr<CountingSink> sink) {
  ow::logger::Config c = ow::logger::NewProductionConfig();
  c.output = std::move(sink);
  c.clock = std::make_shared<FixedClock>();
  auto l = c.Build();
  EXPECT_TRUE(l.has_value());
  // Adds a field to the logger itself, so the tests measure a logger that carries context.
  return l->With(String("system", "grpc"));
}

// Guards the zero-allocation tests: if the replaced operators were not in effect, those would pass
// without measuring anything.
TEST(AllocTest, CountingWorks) {
  long n;
  {
    Counted counted;
    // The pointer escapes, so that the compiler cannot drop the pair of new and delete.
    auto* p = new int(3);
    asm volatile("" : : "r"(p) : "memory");
    delete p;
    n = counted.Allocations();
  }
  EXPECT_EQ(n, 1);
}

TEST(AllocTest, EntryDroppedByLevelDoesNotAllocate) {
  auto sink = std::make_shared<CountingSink>();
  Logger l = Production(sink);
  // Built before counting starts. Its length matters: a copy would have to go to the heap and be
  // counted, while a short text could be copied unnoticed.
  std::string owned = "a longer text that lives in an owned string, beyond any small buffer";
  ow::Error error("something failed along the way, with a long message");
  long n;
  {
    Counted counted;
    for (int i = 0; i < 1000; ++i) {
      l.Debug("dropped", String("text", owned), Int("i", i), Duration("took", 3ms), Err(error));
    }
    n = counted.Allocations();
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sink->writes, 0);
}

TEST(AllocTest, EntryDroppedBySamplingDoesNotAllocate) {
  auto sink = std::make_shared<CountingSink>();
  Logger l = Production(sink);
  std::string owned = "a longer text that lives in an owned string, beyond any small buffer";
  // Uses up the entries that sampling lets through for this message; the assertion below confirms
  // that all 100 were written.
  for (int i = 0; i < 100; ++i) l.Info("sampled", String("text", owned));
  ASSERT_EQ(sink->writes, 100);
  long n;
  {
    Counted counted;
    // The same message again, as entries 101 to 199, each of which must be dropped. The write
    // count staying at 100 shows that the dropping path was measured.
    for (int i = 0; i < 99; ++i) l.Info("sampled", String("text", owned), Int("i", i));
    n = counted.Allocations();
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sink->writes, 100);
}

TEST(AllocTest, WrittenEntryReusesItsBuffer) {
  auto sink = std::make_shared<CountingSink>();
  Logger l = Production(sink);
  // Lets the encoding buffer grow before counting, so that the loop measures reuse alone. This
  // entry also accounts for the 51st write.
  l.Info("warm-up", String("text", "x"), Int("i", 1));
  long n;
  {
    Counted counted;
    for (int i = 0; i < 50; ++i) l.Info("written", String("text", "x"), Int("i", i));
    n = counted.Allocations();
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sink->writes, 51);
}

}  // namespace
