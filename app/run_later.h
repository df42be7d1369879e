// Work handed on to a worker: what a callback given a permit (the session slot's, the start
// permit's) does with the rest of its command, so that neither a waiting thread nor the thread
// giving the permit back runs it.
//
// Whoever supplies one: it never waits, may be called from any thread, and once it can run
// nothing more it drops the work unrun, so that what the work holds goes with it (a permit is
// given back, a call is rejected).
#pragma once

#include <functional>

namespace velto::app {

using RunLater = std::function<void(std::move_only_function<void()> work)>;

// Where a command waiting without a thread goes on.
struct LaterWork {
  // Work that holds the session slot and does only local work under it (no request): only the
  // slot's holder runs there, so it never queues behind the network nor behind another holder.
  RunLater holding_slot;
  // The rest: requests, the disk, waits for a provider's release. It never waits for the slot
  // or the start permit.
  RunLater other;
};

}  // namespace velto::app
