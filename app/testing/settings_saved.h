// Waiting for the settings file to catch up with the application state: the pause's saves run
// on a task of the handle (pause.h), so a test that reads the file after a pause waits first.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.h"
#include "app/config_file.h"
#include "app/folders.h"

namespace velto::app::testing {

// Waits until the settings file exists and holds the record of `state`; false when it does not
// within `patience`.
inline bool wait_for_settings_saved(AppState& state,
                                    std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (std::filesystem::exists(config_path()) && load_config() == state.config.copy()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velto::app::testing
