/*
 * Holds one process-wide switch, off at start, that threads may set and read without a lock.
 */
#include "drive-core/api/plain_loopback.h"

#include <atomic>

namespace velto::api {
namespace {

std::atomic<bool> allowed{false};

}  // namespace

void allow_plain_loopback(bool value) { allowed.store(value); }

bool plain_loopback_allowed() { return allowed.load(); }

}  // namespace velto::api
