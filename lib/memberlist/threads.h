// Stopping an object's threads when the request may come from a callback running on one of them.
// A thread cannot join itself, and a detached one would run on into its owner's freed memory. So
// a thread asked to stop by itself is only told to stop and is joined later by its owner; a
// thread whose owner is destroyed under it is handed to a process-wide reaper that joins it once
// it has returned, and is marked so that its loop leaves without touching its owner again.
#pragma once

#include <thread>

namespace ow::lib::memberlist {

// Requests stop and joins `t`. On `t` itself it only requests stop: the thread ends once its loop
// sees the request, and a later StopThread or ReleaseThread from elsewhere joins it.
void StopThread(std::jthread& t);

// For an owner going away: requests stop and joins `t`. On `t` itself, `t` goes to the reaper and
// the thread is marked released (see ThreadReleased).
void ReleaseThread(std::jthread& t);

// True on a thread whose owner released it while it ran a callback: the owner may be gone, so
// the thread must return without touching it.
bool ThreadReleased();

}  // namespace ow::lib::memberlist
