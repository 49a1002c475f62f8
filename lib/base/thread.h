// Starting a thread for work that comes from outside. The system may have no thread to give (a
// service manager's task limit, a cgroup's pids.max, RLIMIT_NPROC): std::thread then throws,
// which must end that one piece of work, not the process.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/base/error.h"

namespace ow {

// A std::thread or std::jthread running `fn`, or why none could be made.
template <class Thread = std::thread, class Fn>
Result<Thread> TryStartThread(Fn&& fn) {
  try {
    return Thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return Fail(std::string("could not start a thread: ") + e.code().message());
  }
}

// Runs `fn` on a detached thread of its own. When no thread can be made, `fn` is dropped (what
// it captured goes with it) and `on_refused` runs here with the reason; false then.
template <class Fn, class OnRefused>
bool StartDetached(Fn&& fn, OnRefused&& on_refused) {
  auto t = TryStartThread(std::forward<Fn>(fn));
  if (!t) {
    std::forward<OnRefused>(on_refused)(t.error());
    return false;
  }
  t->detach();
  return true;
}

// Runs `fn` on a detached thread of its own, or says why no thread could be made (`fn` is then
// dropped).
template <class Fn>
Result<void> StartDetached(Fn&& fn) {
  auto t = TryStartThread(std::forward<Fn>(fn));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

}  // namespace ow
