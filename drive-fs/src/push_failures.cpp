/*
 * Turns a size refusal into a message giving both sizes, and an attempt number into a capped wait.
 */
#include "drive-fs/push_failures.h"

#include <fmt/format.h>

#include <algorithm>

namespace velto::sync {
namespace {

std::string gibibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} Gio", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
}

}  // namespace

std::string too_large_message(const api::TooLarge& refusal) {
  return fmt::format(
      "trop volumineux pour être envoyé ({}, {} au plus) : il reste seulement sur cet ordinateur",
      gibibytes(refusal.size), gibibytes(refusal.max));
}

std::chrono::seconds retry_delay(std::uint32_t attempt) {
  // Attempt 0 counts as 1, since the subtraction would wrap: 20 s, then 160 s at attempt 4, and
  // 2560 cut to 1800 from attempt 8.
  const std::uint32_t doublings =
      std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 7);
  return std::min(std::chrono::seconds(20LL << doublings), std::chrono::seconds(1800));
}

}  // namespace velto::sync
