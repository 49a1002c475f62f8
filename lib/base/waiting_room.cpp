#include "lib/base/waiting_room.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/gocompat/text/text.h"

namespace ow {
namespace {

using Clock = std::chrono::steady_clock;
using lib::gocompat::ErrnoText;

// Accepted in one turn at most, so that the waiting connections are looked at between bursts.
constexpr int kAcceptBurst = 64;
// How long the listener rests when the process has no descriptor to give.
constexpr std::chrono::milliseconds kExhaustedRest{50};

size_t DefaultSize() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) {
    return kDefaultWaitingRoomSize;
  }
  return std::max<size_t>(std::min<rlim_t>(l.rlim_cur / 4, kDefaultWaitingRoomSize), 4);
}

// How often those kept back try again.
constexpr std::chrono::milliseconds kRetry{5};

// What a waiting connection has said so far.
enum class Said { kNothing, kBytes, kEnded };

Said Peek(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Said::kBytes;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Said::kEnded;
  return Said::kNothing;
}

// Bytes or an end are there to read.
bool HasSpoken(int fd) { return Peek(fd) != Said::kNothing; }

// A connection waits in the listener's queue.
bool ListenerReady(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

Result<std::unique_ptr<WaitingRoom>> WaitingRoom::New(int listen_fd, WaitingRoomOptions options) {
  if (options.size == 0) options.size = DefaultSize();
  int own = -1;
  if (listen_fd >= 0) {
    own = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Fail("listener: " + ErrnoText(errno));
    const int flags = ::fcntl(own, F_GETFL);
    if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(own);
      return Fail("listener: " + ErrnoText(err));
    }
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    if (own >= 0) ::close(own);
    return Fail("eventfd: " + ErrnoText(err));
  }
  return std::unique_ptr<WaitingRoom>(new WaitingRoom(own, wake, std::move(options)));
}

WaitingRoom::WaitingRoom(int listen_fd, int wake_fd, WaitingRoomOptions options)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), options_(std::move(options)) {}

WaitingRoom::~WaitingRoom() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

void WaitingRoom::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
}

void WaitingRoom::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Wake();
}

bool WaitingRoom::Add(WaitingConn conn) {
  {
    std::lock_guard lock(mu_);
    // Beyond a room's worth the room's thread is that far behind: this one is not kept.
    if (closed_ || incoming_.size() >= options_.size) return false;
    incoming_.push_back(std::move(conn));
  }
  Wake();
  return true;
}

void WaitingRoom::HoldBack(WaitingConn conn) {
  // No wake: it tries again at the room's next turn, which comes within kRetry.
  std::lock_guard lock(mu_);
  if (closed_ || Clock::now() >= conn.since + options_.hold_back) return;
  if (held_.size() >= options_.size) return;
  held_.push_back(std::move(conn));
}

void WaitingRoom::SetAccepting(bool accepting) {
  {
    std::lock_guard lock(mu_);
    accepting_ = accepting;
  }
  Wake();
}

size_t WaitingRoom::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t WaitingRoom::Count(const std::vector<WaitingConn>& room) const {
  return room.size() + (options_.held_by_owner ? options_.held_by_owner() : 0);
}

bool WaitingRoom::GiveWay(std::vector<WaitingConn>& room, Clock::time_point now) {
  // Bytes may have come since the last poll, which looks at them only between accepts.
  WaitingConn& oldest = room.front();
  const bool spoke = HasSpoken(oldest.fd.Get());
  if (!spoke && now < oldest.since + options_.speak_time) return false;
  WaitingConn conn = std::move(oldest);
  room.erase(room.begin());
  if (spoke && options_.on_ready) options_.on_ready(std::move(conn));
  return true;  // a silent one closes here
}

bool WaitingRoom::MakePlace(std::vector<WaitingConn>& room, Clock::time_point since) {
  while (!room.empty() && GiveWay(room, Clock::now())) {
    if (Count(room) < options_.size) return true;
  }
  if (!options_.on_full) return false;
  const bool may_wait = Clock::now() < since + options_.hold_back;
  return options_.on_full(may_wait) && Count(room) < options_.size;
}

std::optional<WaitingConn> WaitingRoom::Enter(std::vector<WaitingConn>& room, WaitingConn conn) {
  const Said said = Peek(conn.fd.Get());
  if (Count(room) >= options_.size) {
    // One that has gone without a word takes no place from those waiting.
    if (said == Said::kEnded) return std::nullopt;
    if (!MakePlace(room, conn.since)) {
      if (options_.hold_back.count() == 0) return conn;
      HoldBack(std::move(conn));
      return std::nullopt;
    }
  }
  if (said == Said::kNothing) {
    room.push_back(std::move(conn));
  } else if (options_.on_ready) {
    options_.on_ready(std::move(conn));
  }
  return std::nullopt;
}

Result<void> WaitingRoom::Run() {
  std::vector<WaitingConn> room;  // oldest first
  std::vector<pollfd> fds;
  Clock::time_point paused_until{};
  Result<void> result;
  for (;;) {
    std::vector<WaitingConn> incoming, retry;
    bool accepting;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      incoming.swap(incoming_);
      retry.swap(held_);
      accepting = accepting_ && listen_fd_ >= 0;
    }
    // Those kept back go first: they came before.
    for (auto& c : retry) (void)Enter(room, std::move(c));
    // Handed in without a place, and not to be kept back: it is closed.
    for (auto& c : incoming) (void)Enter(room, std::move(c));
    bool retrying;
    {
      std::lock_guard lock(mu_);
      retrying = !held_.empty();
      waiting_ = room.size() + held_.size();
    }

    const auto now = Clock::now();
    // A room over its bound (by the one newcomer) accepts again once its oldest may give way.
    auto resume = paused_until;
    if (!room.empty() && Count(room) > options_.size) {
      resume = std::max(resume, room.front().since + options_.speak_time);
    }
    const bool listening = accepting && now >= resume;
    auto wake_at = Clock::time_point::max();
    if (accepting && !listening) wake_at = resume;
    if (retrying) wake_at = std::min(wake_at, now + kRetry);
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : room) {
      fds.push_back({c.fd.Get(), POLLIN, 0});
      if (options_.deadline.count() > 0) wake_at = std::min(wake_at, c.since + options_.deadline);
    }
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      result = Fail("poll: " + ErrnoText(errno));
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof(count));
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    // Those that spoke go on, those silent past the deadline go.
    const auto after = Clock::now();
    std::vector<WaitingConn> still;
    still.reserve(room.size());
    for (size_t i = 0; i < room.size(); ++i) {
      if (fds[i + 2].revents != 0) {
        if (options_.on_ready) options_.on_ready(std::move(room[i]));
      } else if (options_.deadline.count() > 0 && after >= room[i].since + options_.deadline) {
        if (options_.on_expired) options_.on_expired(std::move(room[i]));
      } else {
        still.push_back(std::move(room[i]));
      }
    }
    room.swap(still);
    if (fds[1].revents == 0) continue;
    for (int i = 0; i < kAcceptBurst; ++i) {
      WaitingConn c;
      c.peer_len = sizeof(c.peer);
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&c.peer), &c.peer_len,
                               options_.accept_flags);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (IsConnectionAcceptError(err)) continue;
        if (!IsExhaustedAcceptError(err)) {
          std::lock_guard lock(mu_);
          // A listener its owner stopped and shut down.
          if (!accepting_) break;
          result = Fail("accept: " + ErrnoText(err));
          break;
        }
        // The kernel says so before it looks for a newcomer: with none there, nothing goes.
        if (!ListenerReady(listen_fd_)) break;
        // The longest silent connection gives its descriptor to the newcomer; with none of
        // ours to give, the owner may free one of its own and the listener rests meanwhile.
        const bool ours_to_give = (err == EMFILE || err == ENFILE) && !room.empty();
        if (ours_to_give && GiveWay(room, Clock::now())) continue;
        if (options_.on_exhausted) options_.on_exhausted();
        paused_until = Clock::now() + kExhaustedRest;
        if (ours_to_give) {
          paused_until = std::min(paused_until, room.front().since + options_.speak_time);
        }
        break;
      }
      c.fd = UniqueFd(fd);
      c.since = Clock::now();
      // Past the bound the oldest make room; while the oldest may not go yet, the newcomer waits
      // with them, one over the bound, and later ones wait in the listener's queue (unless
      // newcomers are kept back instead).
      if (auto left = Enter(room, std::move(c))) {
        room.push_back(std::move(*left));
        break;
      }
    }
    if (!result) break;
  }
  std::vector<WaitingConn> incoming, held;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    incoming.swap(incoming_);
    held.swap(held_);
    waiting_ = 0;
  }
  return result;
}

}  // namespace ow
