// Where the program lives when it is installed for one user, and the path that keeps starting
// it across updates.
//
// A per-user install keeps each version in a folder of its own and points `current` at the one
// in use:
//   {install}/versions/{version}/velto-drive
//   {install}/current -> versions/{version}        (a symbolic link)
// `{install}/current/velto-drive` then names whichever version is current, so the entry that
// starts the program with the computer, and a restart after an update, go through it.
// Pure path arithmetic and one look at the disk; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::desktop {

// The program's file name in a version folder.
inline constexpr std::string_view kProgramFileName = "velto-drive";

class InstallLayout {
 public:
  explicit InstallLayout(std::filesystem::path root) : root_(std::move(root)) {}

  // The install that holds `program`, an absolute path without links: when it is
  // {install}/versions/{version}/velto-drive and {install}/current is a symbolic link. None
  // otherwise (a build folder, a system package).
  static std::optional<InstallLayout> holding(const std::filesystem::path& program);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // {install}/versions/{version}
  [[nodiscard]] std::filesystem::path version_folder(std::string_view version) const;
  // {install}/versions/{version}/velto-drive
  [[nodiscard]] std::filesystem::path program_of(std::string_view version) const;
  // {install}/current
  [[nodiscard]] std::filesystem::path current_link() const;
  // {install}/current/velto-drive
  [[nodiscard]] std::filesystem::path stable_program() const;

 private:
  std::filesystem::path root_;
};

// The path that starts this program: {install}/current/velto-drive when it runs from a per-user
// install, else the program file itself (the target of /proc/self/exe).
std::filesystem::path stable_program_path();

// As stable_program_path, for a program file given as an absolute path without links.
std::filesystem::path stable_program_path_for(const std::filesystem::path& program);

}  // namespace velto::desktop
