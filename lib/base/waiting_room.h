// Where connections from outside wait until they have said something. A connection that has
// sent nothing holds no slot, no thread and no buffer: one thread polls all of them, each for
// at most a first-byte deadline, and hands a connection on as soon as it has bytes to read (or
// has ended). The room is bounded: at the bound, and when the process runs out of descriptors,
// the connection silent longest is closed for the newcomer once it has had its time to speak;
// until then accepting pauses and newcomers wait in the listener's queue. An owner that
// holds connections of its own after the room (served ones, say) may count them against the
// same bound, and keep a newcomer without a place back a moment instead.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/accept_errors.h"
#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow {

// The room's bound unless the descriptor limit is lower (then a quarter of that).
inline constexpr size_t kDefaultWaitingRoomSize = 1024;

struct WaitingConn {
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  std::chrono::steady_clock::time_point since;  // when it came in
};

struct WaitingRoomOptions {
  // How long a connection may stay silent; zero waits for ever.
  std::chrono::milliseconds deadline{0};
  // Connections waiting at most; zero picks the default above.
  size_t size = 0;
  // A waiting connection is not closed for a newer one before it has waited this long.
  std::chrono::milliseconds speak_time = kSpeakTime;
  // accept4's flags for the connections the room accepts.
  int accept_flags = SOCK_CLOEXEC;
  // A connection that spoke (bytes to read, or its end). Runs on the room's thread: it must
  // not block.
  std::function<void(WaitingConn)> on_ready;
  // A connection silent past the deadline; unset, it is closed.
  std::function<void(WaitingConn)> on_expired;
  // Accepting found the process out of descriptors and the room had none to give: the owner
  // may let one of its own go. The room then rests its listener a moment.
  std::function<void()> on_exhausted;
  // Connections the owner holds that count against `size` too; unset, none. Runs on the
  // room's thread.
  std::function<size_t()> held_by_owner;
  // The bound is reached and no waiting connection may give way: the owner may let one of its
  // own go for the newcomer (true when it did, its count one lower now). `may_wait`: the
  // newcomer is kept back, not closed, should none go. Runs on the room's thread.
  std::function<bool(bool may_wait)> on_full;
  // A newcomer that finds no place is kept back and tries again until this long after it came,
  // then is closed; accepting goes on meanwhile. Zero: it is closed (handed in), or waits one
  // over the bound with accepting paused (accepted).
  std::chrono::milliseconds hold_back{0};
};

class WaitingRoom {
 public:
  // A room accepting on `listen_fd` (it works on a copy of its own, non-blocking; the caller
  // keeps and closes `listen_fd`), or with -1 a room that only takes what Add hands it.
  static Result<std::unique_ptr<WaitingRoom>> New(int listen_fd, WaitingRoomOptions options);
  // Run must have returned.
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Accepts and waits until Close (then success) or until the listener fails. The connections
  // still waiting are closed when it returns.
  Result<void> Run();
  // Ends Run; from any thread.
  void Close();
  // Hands in a connection accepted elsewhere; from any thread. A connection that finds the
  // room closed, or full of connections none of which may give way yet, is closed. False when
  // it was closed at once (the room closed, or that far behind).
  bool Add(WaitingConn conn);
  // From on_ready: the owner cannot take `conn` yet. It is offered again a moment later, once
  // it has a place again, until hold_back has passed since it came; then it is closed.
  void HoldBack(WaitingConn conn);
  // Stops accepting (newcomers wait in the listener's queue) or starts again; Add still works.
  // Once stopped, the owner may shut the listener down: accept failing then ends nothing.
  void SetAccepting(bool accepting);
  // Connections waiting now, those kept back included.
  size_t Waiting() const;

 private:
  WaitingRoom(int listen_fd, int wake_fd, WaitingRoomOptions options);
  void Wake();
  // Connections counted against the bound: those waiting and the owner's.
  size_t Count(const std::vector<WaitingConn>& room) const;
  // Lets a newcomer (or one kept back) in, or hands it on when it has spoken, once it has a
  // place. Without one it is closed when it has ended, or kept back (hold_back); else the
  // caller gets it back.
  std::optional<WaitingConn> Enter(std::vector<WaitingConn>& room, WaitingConn conn);
  // Frees a place for a newcomer that came at `since`; false when none can be had now.
  bool MakePlace(std::vector<WaitingConn>& room, std::chrono::steady_clock::time_point since);
  // Makes room: the oldest goes on when it has spoken since the last poll, else it is closed
  // once it has had its time to speak. False while it is younger.
  bool GiveWay(std::vector<WaitingConn>& room, std::chrono::steady_clock::time_point now);

  const int listen_fd_;
  const int wake_fd_;
  const WaitingRoomOptions options_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool accepting_ = true;
  std::vector<WaitingConn> incoming_;  // handed in by Add, not yet in the room
  std::vector<WaitingConn> held_;      // kept back, to try again at the next turn
  size_t waiting_ = 0;
};

}  // namespace ow
