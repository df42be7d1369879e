// How a local path that could not be pushed is shown and when it is tried again.
//
// Pure functions; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "drive-core/api/api_error.h"

namespace velto::sync {

// "trop volumineux pour être envoyé ({size}, {max} au plus) : il reste seulement sur cet
// ordinateur", both sizes in gibibytes with one decimal ("93.1 Gio"). The engine puts the path
// and " : " in front when it logs it.
std::string too_large_message(const api::TooLarge& refusal);

// The wait before pushing a path again after its `attempt`-th failure: 20 s for attempts 0 and
// 1, doubling with each attempt, at most 1,800 s (from the eighth attempt on).
std::chrono::seconds retry_delay(std::uint32_t attempt);

}  // namespace velto::sync
