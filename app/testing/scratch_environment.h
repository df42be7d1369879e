// A test's own home and XDG folders in a scratch folder, and a fixed time zone, so the
// program's files land where the test looks and the local time is known:
//   HOME             {scratch}/home
//   XDG_CONFIG_HOME  {scratch}/config
//   XDG_DATA_HOME    {scratch}/data
//   TZ               UTC0
//   DRIVEVELTO_PROFILE unset
// Every variable it changes, through the constructor or `set`, gets its old value back when the
// object goes. The environment is the process's: one at a time, set while no other thread of
// the test reads it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"

namespace velto::app::testing {

class ScratchEnvironment {
 public:
  ScratchEnvironment() {
    for (const char* folder : {"home", "config", "data"}) {
      std::filesystem::create_directories(scratch_.path() / folder);
    }
    set("HOME", (scratch_.path() / "home").string());
    set("XDG_CONFIG_HOME", (scratch_.path() / "config").string());
    set("XDG_DATA_HOME", (scratch_.path() / "data").string());
    set("TZ", "UTC0");
    set("DRIVEVELTO_PROFILE", std::nullopt);
  }
  ScratchEnvironment(const ScratchEnvironment&) = delete;
  ScratchEnvironment& operator=(const ScratchEnvironment&) = delete;
  ~ScratchEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // Sets `name` to `value`, or removes it (none), until the object goes.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return scratch_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return scratch_.path() / "home"; }
  [[nodiscard]] std::filesystem::path config() const { return scratch_.path() / "config"; }
  [[nodiscard]] std::filesystem::path data() const { return scratch_.path() / "data"; }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  velto::testing::ScratchFolder scratch_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velto::app::testing
