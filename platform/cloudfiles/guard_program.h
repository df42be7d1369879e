// The guard program, which makes a killed client's cloud-only files links no program can open
// (see ConnectOptions::guard_program in connection.h).
#pragma once

#include <filesystem>
#include <string_view>

namespace velto::cloudfiles {

inline constexpr std::string_view kGuardProgramName = "velto-cloudfiles-guard";

// The guard runs as `{program} --cloudfiles-guard --root … --stand-in … --identities … --lock …`:
// the guard program, or a program that carries the guard in itself, whose main hands such a
// call to guard_program_main before anything else.
inline constexpr std::string_view kGuardArgument = "--cloudfiles-guard";

// Whether the program was started as the guard.
inline bool started_as_guard(int argc, char** argv) {
  return argc > 1 && argv[1] == kGuardArgument;
}

// The guard program beside the running program, else the one this build made; empty when
// neither is there.
[[nodiscard]] std::filesystem::path find_guard_program();

// The guard program's whole work, given its arguments; its exit status.
int guard_program_main(int argc, char** argv);

}  // namespace velto::cloudfiles
