// The tray icon "main" with its menu, and what the user does with them: the tray setup that
// the window shell runs once the window exists, the menu's handler, the icon's click handler,
// the resume and pause items kept in step with the pause, and a second launch of the program.
//
// The menu, top to bottom (ids in brackets):
//   [open]      Ouvrir le dossier Velto-Drive
//   [web]       Ouvrir {host of the web front end}
//   [settings]  Réglages et activité…
//   ----
//   [sync]      Synchroniser maintenant
//   Suspendre la synchronisation  >  [resume]   Reprendre la synchronisation (made disabled)
//                                    [pause-0]  30 minutes
//                                    …          one item per row of PAUSE_MENU_CHOICES
//                                    [pause-4]  Jusqu'à la reprise
//   ----
//   [quit]      Quitter Velto-Drive
// A left click on the icon shows the window and never opens the menu; the menu opens the
// desktop's usual way (the right button).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/update_task.h"
#include "drive-core/base/error.h"
#include "platform/desktop/single_instance.h"
#include "platform/tray/menu_entry.h"
#include "platform/tray/tray_icon.h"

namespace velto::app {

// One choice of the pause submenu: its label, and how long the pause lasts (none: until the
// user resumes).
struct PauseMenuChoice {
  std::string_view label;
  std::optional<std::uint64_t> minutes;
};

// The pause submenu's choices; a choice's index is the number in its item id "pause-{index}".
// The window offers the same five.
inline constexpr std::array<PauseMenuChoice, 5> PAUSE_MENU_CHOICES{{
    {"30 minutes", 30},
    {"1 heure", 60},
    {"2 heures", 120},
    {"8 heures", 480},
    {"Jusqu'à la reprise", std::nullopt},
}};

// What the tray reaches of the rest of the program. A callable left empty does nothing: its
// task is not started, its item does nothing.
struct TrayServices {
  // The host name of the web front end's base address; the web item reads "Ouvrir {web_host}".
  std::string web_host{};
  // The tasks of the items "web" (open the web front end, signed in when a session exists) and
  // "sync" (ask the running engine to synchronise now), each started as a task of its own.
  AppTask web{};
  AppTask sync{};
  // Reads the account's usage anew; `show_main_window` starts it as a task, the tray ticker
  // runs it every 3,600 passes.
  AppTask refresh_account{};
  // The shell's opener: opens a folder in the file manager. Its error is dropped.
  std::function<Result<void>(const std::filesystem::path& folder)> open_path{};
  // Removes the single-instance guard's socket (empty when the program runs without a guard);
  // "quit" calls it before the process ends.
  std::function<void()> release_single_instance{};
  // The long-lived tasks the tray setup starts once the icon is there, in this order: the
  // connect task (told whether the program was started minimized), then the tray ticker (the
  // setup's own), then `update_task` with these services (update_task.h; none: a program
  // without updates).
  std::function<void(AppHandle& app, bool minimized, std::stop_token stop)> connect{};
  std::optional<UpdateServices> update{};
};

// The five items of the pause submenu, one per row of PAUSE_MENU_CHOICES in order: id
// "pause-{index}", the row's label, enabled.
std::vector<tray::MenuEntry> pause_menu_items();

// The tray setup, on the main thread, in this order: makes the menu items and the menu above,
// writes the tray menu items store (resume and the five pauses; a store written already stays
// as it was), makes the icon with `tray` (the idle picture, the tooltip "Velto-Drive", the menu,
// `tray_menu_handler` and `tray_click_handler`) and keeps it in the handle's tray as "main",
// runs `refresh_tray_menu`, reads `started_minimized`, then starts the connect task, the tray
// ticker and the update task. Fails with the tray's error when the icon cannot be made (no
// session bus, for instance); no task is started then.
[[nodiscard]] Result<void> setup_tray(AppHandle& app, tray::Tray& tray, TrayServices services);

// The two halves of `setup_tray`, for a program that shows its icon before it builds its window
// (the icon is then registered with the notification area while the window is still being made)
// and starts the tasks once the window exists, since the connect task may show it. Main thread.
//   create_tray_icon   everything up to `refresh_tray_menu`; the services, shared with the
//                      icon's handlers, for `start_tray_tasks`
//   start_tray_tasks   reads `started_minimized`, then starts the connect task, the tray ticker
//                      and the update task
[[nodiscard]] Result<std::shared_ptr<const TrayServices>> create_tray_icon(AppHandle& app,
                                                                           tray::Tray& tray,
                                                                           TrayServices services);
void start_tray_tasks(AppHandle& app, std::shared_ptr<const TrayServices> services);

// Sets the resume item enabled only while paused and the pause items enabled only while not
// (the read of the pause also ends a timed pause whose time has come). Does nothing before the
// store is written; a change the icon cannot make is dropped. Any thread: the change is posted
// to the main loop by the icon.
void refresh_tray_menu(AppHandle& app);

// Whether one of the process's arguments, the program path included, is exactly "--minimized"
// (the argument start-with-the-computer gives). Any thread.
[[nodiscard]] bool started_minimized();

// The menu's handler: the chosen item's id, compared whole, byte for byte.
//   web, sync    start the service's task and return at once
//   open         opens the settings' root, else `default_root`, with the opener (its error
//                dropped); the `config` lock is held only to copy the root
//   quit         removes the single-instance socket and the copies taken for running uploads
//                (remove_upload_copies), then ends the process at once with status 0, without
//                waiting for transfers or tasks and without running destructors
//   resume       set_pause with none
//   settings     show_main_window
//   pause-N      N an unsigned decimal that fits in 64 bits, one leading "+" allowed (so
//                "pause-+2" and "pause-03" count): set_pause until now + the row's minutes ×
//                60, or a manual pause for the row without minutes; N above 4 does nothing
//   anything else does nothing.
// Main thread; `set_pause` saves the settings on it.
void tray_menu_handler(AppHandle& app, const TrayServices& services, std::string_view id);

// The icon's event handler: the release of a left click shows the main window
// (`show_main_window` with `refresh_account`); every other event is ignored. Main thread.
void tray_click_handler(AppHandle& app, const AppTask& refresh_account,
                        const tray::IconEvent& event);

// The single-instance guard's callback for a second launch of the program: shows the main
// window; the launch's arguments (even "--minimized") and folder are dropped. Called on the
// guard's thread.
void on_second_instance(AppHandle& app, const AppTask& refresh_account,
                        const desktop::Launch& launch);

}  // namespace velto::app
