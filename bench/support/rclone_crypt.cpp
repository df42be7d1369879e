/*
 * Has rclone obscure the password in a captured child, then describes the remote to later children
 * through RCLONE_CONFIG_VBENCH_* variables, the password's being set from that child's output.
 */
#include "bench/support/rclone_crypt.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "bench/support/processes.h"

namespace velto::bench {

std::optional<std::string> set_up_rclone_crypt(const std::filesystem::path& folder) {
  const std::filesystem::path store = folder / "rclone-store";
  std::filesystem::create_directories(store);
  // rclone wants its password obscured; ask it to do so.
  Child obscure = spawn({"/usr/bin/rclone", "obscure", "mot de passe du banc"}, true);
  std::string obscured = read_line(obscure.out);
  ::waitpid(obscure.pid, nullptr, 0);
  ::close(obscure.out);
  if (obscured.empty()) return "rclone obscure a échoué";
  const std::filesystem::path config = folder / "rclone.conf";
  // Left empty: naming it in RCLONE_CONFIG keeps rclone off the user's own configuration.
  std::ofstream(config) << "";
  ::setenv("RCLONE_CONFIG", config.c_str(), 1);
  ::setenv("RCLONE_CONFIG_VBENCH_TYPE", "crypt", 1);
  ::setenv("RCLONE_CONFIG_VBENCH_REMOTE", store.c_str(), 1);
  ::setenv("RCLONE_CONFIG_VBENCH_PASSWORD", obscured.c_str(), 1);
  return std::nullopt;
}

}  // namespace velto::bench
