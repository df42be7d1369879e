/*
 * Builds a small install on disk and reads back what an update did to it. The accessors look at
 * the disk on each call, so they show changes made by other code since construction; something
 * missing gives none or an empty list.
 */
#include "platform/updater/testing/scratch_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "platform/updater/testing/package_signer.h"

namespace velto::updater::testing {

namespace fs = std::filesystem;

// The member order matters: layout_ is derived from scratch_, and program_ from layout_.
ScratchInstall::ScratchInstall(std::string_view version, std::string_view program_bytes)
    : layout_(scratch_.file("install")), program_(layout_.program_of(version)) {
  fs::create_directories(layout_.version_folder(version));
  write_file(program_, program_bytes);
  ::chmod(program_.c_str(), 0755);
  // The target is relative, such as versions/0.2.1, and current_version accepts only that form.
  fs::create_directory_symlink(fs::path("versions") / version, layout_.current_link());
}

std::optional<std::string> ScratchInstall::current_version() const {
  std::error_code error;
  const fs::path target = fs::read_symlink(layout_.current_link(), error);
  if (error || target.parent_path() != "versions") return std::nullopt;
  return target.filename().string();
}

std::optional<std::string> ScratchInstall::program_bytes(std::string_view version) const {
  std::error_code error;
  if (!fs::is_regular_file(layout_.program_of(version), error)) return std::nullopt;
  return read_file(layout_.program_of(version));
}

std::vector<std::string> ScratchInstall::versions() const {
  std::vector<std::string> names;
  std::error_code error;
  // If the folder cannot be opened, the iterator starts at its end and the list stays empty.
  for (const auto& entry : fs::directory_iterator(layout_.root() / "versions", error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velto::updater::testing
