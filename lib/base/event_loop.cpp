/*
 * Runs descriptor callbacks, timers and posted tasks one after another on a single thread. Other
 * threads change the shared maps and the task list under mu_, and Wake writes to an eventfd so
 * that a sleeping epoll_wait returns and Run sees the new work. Run releases mu_ while it calls
 * out, and keeps the handle of a running watch or timer callback in running_, so that Unwatch and
 * Cancel can wait on idle_ until it has ended.
 */
#include "lib/base/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/thread.h"
#include "lib/gocompat/text/text.h"

namespace ow {

Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  std::unique_ptr<EventLoop> loop(new EventLoop);
  loop->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!loop->epoll_) return Fail("event loop: " + lib::gocompat::ErrnoText(errno));
  loop->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!loop->wake_) return Fail("event loop: " + lib::gocompat::ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Zero marks the eventfd in Run and cannot clash with a watch, since next_ starts at 1.
  ev.data.u64 = 0;
  if (::epoll_ctl(loop->epoll_.Get(), EPOLL_CTL_ADD, loop->wake_.Get(), &ev) != 0) {
    return Fail("event loop: " + lib::gocompat::ErrnoText(errno));
  }
  auto thread = TryStartThread([l = loop.get()] { l->Run(); });
  if (!thread) return Fail("event loop: " + thread.error().Text());
  loop->thread_ = std::move(*thread);
  return loop;
}

EventLoop* EventLoop::Shared() {
  // Never destroyed: callbacks may still be registered by objects that end after the statics.
  static EventLoop* const loop = [] {
    auto made = New();
    return made ? made->release() : nullptr;
  }();
  return loop;
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Run may be asleep without a timeout; once woken it finishes its pass, sees stopping_ and drops
  // timers not yet due.
  Wake();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

Result<EventLoop::Handle> EventLoop::Watch(int fd, uint32_t events,
                                           std::function<void(uint32_t)> on_event) {
  std::lock_guard lock(mu_);
  const Handle h = next_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = h;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail("watch descriptor: " + lib::gocompat::ErrnoText(errno));
  }
  watches_[h] = std::make_shared<std::function<void(uint32_t)>>(std::move(on_event));
  fds_[h] = fd;
  return h;
}

Result<> EventLoop::Modify(Handle handle, uint32_t events) {
  std::lock_guard lock(mu_);
  auto it = fds_.find(handle);
  if (it == fds_.end()) return Fail("watch descriptor: not watched");
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = handle;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, it->second, &ev) != 0) {
    return Fail("watch descriptor: " + lib::gocompat::ErrnoText(errno));
  }
  return {};
}

void EventLoop::WaitIdle(std::unique_lock<std::mutex>& lock, Handle handle) {
  // On the loop's own thread the callback waited for may be the caller itself, and the wait would
  // never end.
  if (InLoop()) return;
  idle_.wait(lock, [&] { return running_ != handle; });
}

void EventLoop::Unwatch(Handle handle) {
  std::unique_lock lock(mu_);
  auto it = fds_.find(handle);
  if (it != fds_.end()) {
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second, nullptr);
    fds_.erase(it);
  }
  // Erased before the wait, so that an event already fetched in Run's batch finds no watch.
  watches_.erase(handle);
  WaitIdle(lock, handle);
}

EventLoop::Handle EventLoop::After(Clock::duration delay, std::function<void()> task) {
  Handle h;
  {
    std::lock_guard lock(mu_);
    h = next_++;
    timers_.emplace(Clock::now() + delay, std::make_pair(h, std::move(task)));
  }
  // epoll_wait may be sleeping with a timeout computed before this timer was added.
  Wake();
  return h;
}

void EventLoop::Cancel(Handle handle, bool wait) {
  std::unique_lock lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == handle) {
      timers_.erase(it);
      break;
    }
  }
  if (wait) WaitIdle(lock, handle);
}

void EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  Wake();
}

void EventLoop::Run() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  std::unique_lock lock(mu_);
  while (!stopping_) {
    int timeout = -1;
    if (!timers_.empty()) {
      const auto left = timers_.begin()->first - Clock::now();
      // Rounded up: 0.4 ms left gives 1, where truncation to 0 would spin until the timer is due.
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (!posted_.empty()) timeout = 0;
    lock.unlock();
    const int n = ::epoll_wait(epoll_.Get(), events, kBatch, timeout);
    lock.lock();
    // A failed wait (EINTR, say) gives -1 and skips this loop; timers and tasks still run.
    for (int i = 0; i < n; ++i) {
      const Handle h = events[i].data.u64;
      if (h == 0) {
        uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof count);
        continue;
      }
      auto it = watches_.find(h);
      if (it == watches_.end()) continue;  // unwatched meanwhile
      // This copy keeps the function alive if the callback unwatches itself and so erases the map
      // entry.
      auto callback = it->second;
      running_ = h;
      lock.unlock();
      (*callback)(events[i].events);
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
      auto node = timers_.extract(timers_.begin());
      running_ = node.mapped().first;
      lock.unlock();
      node.mapped().second();
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
    // Taken out whole, so that a task can call Post without changing the list being walked; what
    // it posts runs in the next pass.
    auto posted = std::move(posted_);
    posted_.clear();
    lock.unlock();
    for (auto& task : posted) task();
    // The closures are destroyed before mu_ is taken again, as destructors of what they captured
    // may call the loop.
    posted.clear();
    lock.lock();
  }
}

}  // namespace ow
