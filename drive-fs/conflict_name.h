// The name of the copy that keeps local edits when the remote side replaced or removed the file
// ("rapport (conflit BUREAU-1 2024-03-05 09h07).docx"). Making the copy itself, without ever
// overwriting an entry, is `create_conflict_copy` (root_files.h).
//
// Reads the environment and the local time at each call; takes no lock; never fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velto::sync {

// The computer's name as conflict copies show it: COMPUTERNAME when set and valid UTF-8 (even
// empty), else HOSTNAME on the same terms, else /etc/hostname trimmed of white space when it
// is readable and not empty, else "ordinateur". Every '/', '\' and NUL becomes '_', so that
// the name can never split a file name.
std::string computer_name();

// "{stem} (conflit {computer} {date}){.ext}" for the file name `name` at the local time of
// `now`, the date written "%Y-%m-%d %Hh%M". Only the last extension is kept apart, and a name
// whose only dot is its first character has none: "archive.tar (conflit …).gz",
// ".bashrc (conflit …)", "fin (conflit …).".
std::string conflict_copy_name(std::string_view name, std::chrono::system_clock::time_point now);
// The same at the current time.
std::string conflict_copy_name(std::string_view name);

}  // namespace velto::sync
