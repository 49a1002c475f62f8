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

// Runs `fn` on a detached thread of its own, or says why no thread could be made (`fn` is then
// dropped).
template <class Fn>
Result<void> StartDetached(Fn&& fn) {
  auto t = TryStartThread(std::forward<Fn>(fn));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

// The same, with `on_refused` run here with the reason when no thread can be made (what `fn`
// captured goes with it); false then.
template <class Fn, class OnRefused>
bool StartDetached(Fn&& fn, OnRefused&& on_refused) {
  auto started = StartDetached(std::forward<Fn>(fn));
  if (!started) std::forward<OnRefused>(on_refused)(started.error());
  return started.has_value();
}

}  // namespace ow
