// The progress sink of a transfer: hears (bytes done, bytes total). It may be called from any
// thread, several at once, and must not block; the done value of an upload goes down when a
// chunk is sent again.
#pragma once

#include <cstdint>
#include <functional>

namespace velto::drive {

using ProgressSink = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace velto::drive
