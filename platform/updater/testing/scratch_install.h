// A per-user install in a scratch folder, for tests: {scratch}/install/versions/{version}/
// velto-drive holding the given bytes and `current` a link to it, with accessors that read the
// layout back. Removed when the object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/desktop/install_layout.h"

namespace velto::updater::testing {

class ScratchInstall {
 public:
  ScratchInstall(std::string_view version, std::string_view program_bytes);

  [[nodiscard]] const desktop::InstallLayout& layout() const { return layout_; }
  // The scratch folder around the install, for whatever else a test needs.
  [[nodiscard]] const velto::testing::ScratchFolder& scratch() const { return scratch_; }
  // versions/{version}/velto-drive of the version installed at the start.
  [[nodiscard]] const std::filesystem::path& program() const { return program_; }

  // The version folder `current` names; none when it names none.
  [[nodiscard]] std::optional<std::string> current_version() const;
  // What versions/{version}/velto-drive holds; none when it is missing.
  [[nodiscard]] std::optional<std::string> program_bytes(std::string_view version) const;
  // The names under versions/, sorted, hidden ones (staging folders) included.
  [[nodiscard]] std::vector<std::string> versions() const;

 private:
  velto::testing::ScratchFolder scratch_;
  desktop::InstallLayout layout_;
  std::filesystem::path program_;
};

}  // namespace velto::updater::testing
