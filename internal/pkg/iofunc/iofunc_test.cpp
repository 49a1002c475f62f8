/*
 * Checks that the function adapters pass buffers, counts and errors through unchanged, and that
 * the blocking reader holds its reads until it is closed. The adapter tests wrap lambdas that
 * record what they receive. The blocking tests read on other threads and use bounded waits, so a
 * read that is never released is reported as a failed check.
 */
#include "internal/pkg/iofunc/iofunc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ow::iofunc {
namespace {

using namespace std::chrono_literals;

TEST(ErrEOFTest, TextAndIdentity) {
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_TRUE(IsEOF(ErrEOF()));
  EXPECT_TRUE(IsEOF(Wrap("while reading", ErrEOF())));
  // The kind decides, not the text: a plain error reading "EOF" does not match, while a wrapped
  // ErrEOF() does.
  EXPECT_FALSE(IsEOF(Error("EOF")));
}

TEST(NewReaderTest, PassesBufferCountAndErrorThrough) {
  char* seen_data = nullptr;
  std::size_t seen_size = 0;
  auto r = NewReader([&](std::span<char> buf) -> IoResult {
    seen_data = buf.data();
    seen_size = buf.size();
    std::memcpy(buf.data(), "abc", 3);
    // Returns bytes and an error together, to show that neither hides the other.
    return {3, Error("broken pipe")};
  });
  char buf[8] = {};
  IoResult res = r->Read(buf);
  EXPECT_EQ(seen_data, buf);
  EXPECT_EQ(seen_size, sizeof buf);
  EXPECT_EQ(res.n, 3u);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Text(), "broken pipe");
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(NewReaderTest, EndOfInputPassesThrough) {
  auto r = NewReader([](std::span<char>) -> IoResult { return {0, ErrEOF()}; });
  char buf[4];
  IoResult res = r->Read(buf);
  EXPECT_EQ(res.n, 0u);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_TRUE(IsEOF(*res.err));
}

TEST(NewWriterTest, PassesDataCountAndErrorThrough) {
  std::string got;
  auto w = NewWriter([&](std::span<const char> data) -> IoResult {
    got.assign(data.data(), data.size());
    // Reports one byte fewer than it was given, so 4 for "hello"; a count computed by the adapter
    // itself would be 5.
    return {data.size() - 1, Error("short write")};
  });
  const std::string msg = "hello";
  IoResult res = w->Write(msg);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(res.n, 4u);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->Text(), "short write");

  auto ok = NewWriter([](std::span<const char> data) -> IoResult { return {data.size(), {}}; });
  IoResult res2 = ok->Write(msg);
  EXPECT_EQ(res2.n, 5u);
  EXPECT_FALSE(res2.err.has_value());
}

TEST(NewCloserTest, CallsFunctionEveryTime) {
  int calls = 0;
  auto c = NewCloser([&]() -> Result<> {
    // Only the second call fails, which would expose an adapter that skipped repeated closes or
    // remembered the first result.
    if (++calls == 2) return Fail("already closed");
    return {};
  });
  EXPECT_TRUE(c->Close().has_value());
  auto second = c->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "already closed");
  EXPECT_EQ(calls, 2);
}

TEST(BlockingReadCloserTest, ReadWaitsForCloseThenReportsEOF) {
  auto rc = NewBlockingReadCloser();
  std::atomic<bool> returned{false};
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The async policy forces a separate thread; a deferred task would not start until get(), and
  // the wait below would not report a timeout.
  auto fut = std::async(std::launch::async, [&] {
    IoResult res = rc->Read(buf);
    returned = true;
    return res;
  });
  // The read must still be waiting: nothing has closed the reader.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(returned.load());

  EXPECT_TRUE(rc->Close().has_value());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  IoResult res = fut.get();
  EXPECT_EQ(res.n, 0u);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_TRUE(IsEOF(*res.err));
  EXPECT_EQ(std::string(buf, 4), "xxxx");  // never touched
}

TEST(BlockingReadCloserTest, CloseReleasesAllReadersAndLaterReadsReturnAtOnce) {
  auto rc = NewBlockingReadCloser();
  constexpr int kReaders = 4;
  std::vector<std::future<IoResult>> futs;
  for (int i = 0; i < kReaders; ++i) {
    // Some reads may start only after the close. They must end the same way, so the test does not
    // depend on thread timing.
    futs.push_back(std::async(std::launch::async, [&] {
      char buf[1];
      return rc->Read(buf);
    }));
  }
  EXPECT_TRUE(rc->Close().has_value());
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    IoResult res = f.get();
    EXPECT_EQ(res.n, 0u);
    ASSERT_TRUE(res.err.has_value());
    EXPECT_TRUE(IsEOF(*res.err));
  }
  // After the close every read ends at once, and a second close is harmless.
  char buf[1];
  for (int i = 0; i < 3; ++i) {
    IoResult res = rc->Read(buf);
    ASSERT_TRUE(res.err.has_value());
    EXPECT_TRUE(IsEOF(*res.err));
  }
  EXPECT_TRUE(rc->Close().has_value());
}

}  // namespace
}  // namespace ow::iofunc
