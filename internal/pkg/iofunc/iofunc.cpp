/*
 * Wraps plain functions as stream objects and provides a reader that blocks until it is closed.
 * The adapters store their function and forward each call to it. In the blocking reader, Read and
 * Close meet through one flag, guarded by a mutex and announced by a condition variable.
 */
#include "internal/pkg/iofunc/iofunc.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace ow::iofunc {

const Error& ErrEOF() {
  // Never freed, so the reference stays valid even while other static objects are being destroyed.
  static const Error* const eof = new Error(Error("EOF").WithKind(kEOF));
  return *eof;
}

bool IsEOF(const Error& error) { return error.Is(kEOF); }

namespace {

class reader final : public Reader {
 public:
  explicit reader(ReadFunc fn) : fn_(std::move(fn)) {}
  IoResult Read(std::span<char> buf) override { return fn_(buf); }

 private:
  ReadFunc fn_;
};

class writer final : public Writer {
 public:
  explicit writer(WriteFunc fn) : fn_(std::move(fn)) {}
  IoResult Write(std::span<const char> data) override { return fn_(data); }

 private:
  WriteFunc fn_;
};

class closer final : public Closer {
 public:
  explicit closer(CloseFunc fn) : fn_(std::move(fn)) {}
  Result<> Close() override { return fn_(); }

 private:
  CloseFunc fn_;
};

class blockingReadCloser final : public ReadCloser {
 public:
  IoResult Read(std::span<char>) override {
    std::unique_lock lock(mu_);
    // The predicate handles spurious wake-ups and lets a read that begins after the close return
    // at once, since closed_ never turns false again.
    closed_cv_.wait(lock, [this] { return closed_; });
    return {0, ErrEOF()};
  }

  Result<> Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closed_cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Reader> NewReader(ReadFunc fn) { return std::make_unique<reader>(std::move(fn)); }

std::unique_ptr<Writer> NewWriter(WriteFunc fn) { return std::make_unique<writer>(std::move(fn)); }

std::unique_ptr<Closer> NewCloser(CloseFunc fn) { return std::make_unique<closer>(std::move(fn)); }

std::unique_ptr<ReadCloser> NewBlockingReadCloser() {
  return std::make_unique<blockingReadCloser>();
}

}  // namespace ow::iofunc
