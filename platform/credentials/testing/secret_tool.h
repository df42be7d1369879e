// secret-tool, the Secret Service's own command-line client, for tests that check what the
// store wrote (or put entries there) without going through our code.
//
//   auto lookup = secret_tool({"lookup", "service", "Velto-Drive", "username", "demo"});
//   EXPECT_EQ(lookup.output, expected_secret);
#pragma once

#include <string>
#include <vector>

#include "drive-core/base/testing/child_process.h"

namespace velto::credentials::testing {

// Runs secret-tool with `args`, `input` on its standard input (the secret of "store").
inline velto::testing::ChildProcess::Outcome secret_tool(std::vector<std::string> args,
                                                         const std::string& input = "") {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", R"(input="$1"; shift; printf %s "$input" | secret-tool "$@")", "sh", input};
  argv.insert(argv.end(), args.begin(), args.end());
  return velto::testing::ChildProcess::run(argv);
}

}  // namespace velto::credentials::testing
