/*
 * Gives the commands for pausing and resuming sync, opening the root folder and setting the
 * exclusion patterns. Each spec captures the shared app handle and answers null, or the error that
 * VELTO_TRY hands back early. The first three run on the main thread. set_exclusions runs as a
 * task: it changes the live control, then the saved settings, and signals the page last.
 */
#include "app/shell/quick_commands.h"

#include <limits>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/folders.h"
#include "app/pause.h"
#include "app/settings_writer.h"
#include "drive-fs/exclusions.h"
#include "platform/desktop/opener.h"

namespace velto::shell {
namespace {

// The pause that `minutes` asks for at `now`: until now + minutes × 60, or manual.
Result<sync::Pause> pause_for(const CommandArgs& args, std::uint64_t now) {
  std::optional<std::uint64_t> minutes = VELTO_TRY(args.optional_count("minutes"));
  // A missing or null `minutes` means a manual pause, while 0 is a real count and gives a pause
  // that ends at `now`.
  if (!minutes) return sync::Pause::manual();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested by division, before the product exists, as unsigned arithmetic would wrap
  // to an early end. With `now` 120 below kMax, 120 / 60 = 2, so 2 minutes pass and end exactly at
  // kMax, and 3 are refused.
  if (*minutes > (kMax - now) / 60) {
    return fail(args.invalid("minutes",
                             "invalid value: an integer, expected a number of minutes "
                             "whose end fits in 64 bits"));
  }
  return sync::Pause::until_time(now + *minutes * 60);
}

}  // namespace

Result<void> open_path_with_opener(const std::filesystem::path& path) {
  Result<void> opened = desktop::open_path(path);
  if (!opened) return fail(opened.error().message());
  return {};
}

std::vector<CommandSpec> quick_commands(std::shared_ptr<app::AppHandle> app) {
  std::vector<CommandSpec> commands;
  commands.push_back({.name = "pause",
                      .runs = CommandRuns::MainThread,
                      .body = [app](const CommandArgs& args) -> Result<CommandAnswer> {
                        sync::Pause pause = VELTO_TRY(pause_for(args, app->clock().unix_now()));
                        app::set_pause(*app, pause);
                        return nullptr;
                      }});
  commands.push_back({.name = "resume_sync",
                      .runs = CommandRuns::MainThread,
                      .body = [app](const CommandArgs&) -> Result<CommandAnswer> {
                        app::set_pause(*app, std::nullopt);
                        return nullptr;
                      }});
  commands.push_back({.name = "open_root",
                      .runs = CommandRuns::MainThread,
                      .body = [app](const CommandArgs&) -> Result<CommandAnswer> {
                        // The root is copied out under the config's lock, which ends with this
                        // statement, so it isn't held while the folder is opened.
                        std::optional<std::filesystem::path> root =
                            app->state()->config.lock()->root;
                        VELTO_TRY(open_path_with_opener(root ? *root : app::default_root()));
                        return nullptr;
                      }});
  // Differs from a quick command: the save's two syncs would hold up the main loop on a slow
  // disk, so the whole command runs as a task, still answering the save's error.
  commands.push_back({.name = "set_exclusions",
                      .runs = CommandRuns::Task,
                      .body = [app](const CommandArgs& args) -> Result<CommandAnswer> {
                        std::optional<std::vector<std::string>> patterns =
                            VELTO_TRY(args.optional_text_list("patterns"));
                        app::AppState& state = *app->state();
                        // An empty list is not null: it sets no patterns, while null or a missing
                        // key brings the built-in defaults.
                        if (patterns) {
                          state.control->set_exclusions(*patterns);
                        } else {
                          std::vector<std::string> defaults;
                          for (std::string_view pattern : sync::default_exclusions())
                            defaults.emplace_back(pattern);
                          state.control->set_exclusions(defaults);
                        }
                        // The config keeps the optional as it came, not the expanded defaults, so
                        // null is stored as null.
                        Result<void> saved = app::change_settings(
                            *app, [&](app::Config& config) { config.exclusions = patterns; });
                        if (!saved) return fail(saved.error().chain_text());
                        app->emit_changed();
                        return nullptr;
                      }});
  return commands;
}

}  // namespace velto::shell
