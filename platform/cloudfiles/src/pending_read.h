// A program's read (or change) that waits for a file's content without holding one of the
// session's request threads: its request is kept and answered later, from whichever thread learns
// that the range it reads is there, or will not come.
#pragma once

#include <cstdint>
#include <functional>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

struct PendingRead {
  std::uint64_t offset = 0;  // the range the program reads
  std::uint64_t length = 0;
  // Runs once, with no lock held: with success once the range can be read from the file, else
  // with the failure of the fetch it waited for.
  std::function<void(const Result<void>&)> answer;
  // Waits for the fetch's end (a program's change of the file needs all of it), not for the
  // range.
  bool whole_file = false;
};

}  // namespace velto::cloudfiles::detail
