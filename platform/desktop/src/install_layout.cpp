/*
 * Turns the running executable's path into one that stays good across updates. The executable is
 * resolved first, then its path is matched against the per-user install shape; a match is answered
 * with the path through `current`, anything else with the file itself.
 */
#include "platform/desktop/install_layout.h"

#include <system_error>

namespace velto::desktop {

std::optional<InstallLayout> InstallLayout::holding(const std::filesystem::path& program) {
  if (program.filename() != kProgramFileName) return std::nullopt;
  const std::filesystem::path version_folder = program.parent_path();
  const std::filesystem::path versions = version_folder.parent_path();
  if (version_folder.filename().empty() || versions.filename() != "versions") return std::nullopt;
  // For /a/versions/1.2/velto-drive the root is /a.
  InstallLayout layout(versions.parent_path());
  std::error_code error;
  // With the error code, a missing or unreadable `current` gives false instead of throwing. The
  // link's target is not compared with `program`, so a program still running from an older version
  // folder also counts as installed.
  if (!std::filesystem::is_symlink(layout.current_link(), error)) return std::nullopt;
  return layout;
}

std::filesystem::path InstallLayout::version_folder(std::string_view version) const {
  return root_ / "versions" / version;
}

std::filesystem::path InstallLayout::program_of(std::string_view version) const {
  return version_folder(version) / kProgramFileName;
}

std::filesystem::path InstallLayout::current_link() const { return root_ / "current"; }

std::filesystem::path InstallLayout::stable_program() const {
  return current_link() / kProgramFileName;
}

std::filesystem::path stable_program_path_for(const std::filesystem::path& program) {
  if (auto layout = InstallLayout::holding(program)) return layout->stable_program();
  return program;
}

std::filesystem::path stable_program_path() {
  // The link's target, not the link: "/proc/self/exe" written into a file would name
  // whichever program reads it.
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "/proc/self/exe";
  return stable_program_path_for(program);
}

}  // namespace velto::desktop
