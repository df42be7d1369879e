// A stand-in program for the handlers GIO starts: each launch leaves one record, its $0 and then
// each argument on a line of its own, in a folder the test reads.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::desktop::testing {

// Writes the recorder's script at `program`; its records go to `records`, which must not hold
// a single quote.
inline void write_launch_recorder(const std::filesystem::path& program,
                                  const std::filesystem::path& records) {
  std::filesystem::create_directories(records);
  const std::string folder = "'" + records.string() + "'";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "record=$(mktemp " << folder << "/.launch-XXXXXX) || exit 1\n"
                         << "printf '%s\\n' \"$0\" \"$@\" > \"$record\"\n"
                         << "mv \"$record\" " << folder << "/\"launch-${record##*/.launch-}\"\n";
  chmod(program.c_str(), 0755);
}

// The lines of the next record in `records`, removed once read; none when no launch is
// recorded before the deadline.
inline std::optional<std::vector<std::string>> next_launch(
    const std::filesystem::path& records,
    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& entry : std::filesystem::directory_iterator(records)) {
      if (!entry.path().filename().string().starts_with("launch-")) continue;
      std::vector<std::string> lines;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::filesystem::remove(entry.path());
      return lines;
    }
    // The record is made by another process; GIO gives no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace velto::desktop::testing
