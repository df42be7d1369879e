// The candidates for a conflict copy's name, tried in turn until one is free.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velto::sync::detail {

// Attempt 1 is `conflict_copy_name(name, now)`; attempt n > 1 puts " (n)" before the extension:
// "rapport (conflit BUREAU-1 2024-03-05 09h07) (2).docx".
std::string numbered_conflict_copy_name(std::string_view name,
                                        std::chrono::system_clock::time_point now, int attempt);

}  // namespace velto::sync::detail
