#include "app/tray_menu.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "app/folders.h"
#include "app/main_window.h"
#include "app/pause.h"
#include "app/tray_icons.h"
#include "app/tray_ticker.h"
#include "app/upload_copies.h"

namespace velto::app {
namespace {

using tray::ItemState;
using tray::MenuEntry;

constexpr std::string_view kPauseIdPrefix = "pause-";

// The number in a pause item's id: "pause-" then one optional "+" and at least one digit, all
// of it fitting in 64 bits; none for anything else.
std::optional<std::uint64_t> pause_index(std::string_view id) {
  if (id.size() <= kPauseIdPrefix.size() || !id.starts_with(kPauseIdPrefix)) return std::nullopt;
  std::string_view number = id.substr(kPauseIdPrefix.size());
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = number.data() + number.size();
  // Digits only: std::from_chars takes no sign for an unsigned number.
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// `now` + `seconds`, the largest time instead of one past the end of 64 bits.
std::uint64_t later_by(std::uint64_t now, std::uint64_t seconds) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return now > most - seconds ? most : now + seconds;
}

void start_task(AppHandle& app, std::string name, const AppTask& task) {
  if (!task) return;
  app.spawn(std::move(name), [&app, task](std::stop_token stop) { task(app, std::move(stop)); });
}

// The end of the program from its menu. exit() would run the static destructors while tasks
// and transfers still run on other threads (a crash on the way out), so the process ends with
// _exit(): the kernel closes the files, the lock and the mount's connection (the mount then
// unmounts by itself); only the single-instance socket, a file, is removed first, so the next
// launch finds no stale socket, and so are the copies of files taken for running uploads, so
// that no plain copy stays behind. Nothing waits for transfers.
[[noreturn]] void quit_now(const TrayServices& services) {
  if (services.release_single_instance) services.release_single_instance();
  remove_upload_copies(sync::UploadSettings{});
  std::fflush(nullptr);
  ::_exit(0);
}

void open_sync_folder(AppHandle& app, const TrayServices& services) {
  std::optional<std::filesystem::path> root = app.state()->config.lock()->root;
  if (!root) root = default_root();
  if (services.open_path) (void)services.open_path(*root);
}

void choose_pause(AppHandle& app, const PauseMenuChoice& choice) {
  if (choice.minutes) {
    const std::uint64_t seconds = *choice.minutes * 60;  // at most 480 minutes
    set_pause(app, sync::Pause::until_time(later_by(app.clock().unix_now(), seconds)));
  } else {
    set_pause(app, sync::Pause::manual());
  }
}

}  // namespace

std::vector<MenuEntry> pause_menu_items() {
  std::vector<MenuEntry> items;
  items.reserve(PAUSE_MENU_CHOICES.size());
  for (std::size_t index = 0; index < PAUSE_MENU_CHOICES.size(); ++index) {
    items.push_back(MenuEntry::item(fmt::format("{}{}", kPauseIdPrefix, index),
                                    std::string(PAUSE_MENU_CHOICES[index].label),
                                    ItemState::enabled));
  }
  return items;
}

Result<std::shared_ptr<const TrayServices>> create_tray_icon(AppHandle& app, tray::Tray& tray,
                                                             TrayServices services) {
  auto shared = std::make_shared<const TrayServices>(std::move(services));

  // The items, in the order open, web, settings, sync, resume, the pauses, the submenu, quit
  // and the two separators.
  MenuEntry open = MenuEntry::item("open", "Ouvrir le dossier Velto-Drive", ItemState::enabled);
  MenuEntry web = MenuEntry::item("web", "Ouvrir " + shared->web_host, ItemState::enabled);
  MenuEntry settings = MenuEntry::item("settings", "Réglages et activité…", ItemState::enabled);
  MenuEntry sync_now = MenuEntry::item("sync", "Synchroniser maintenant", ItemState::enabled);
  MenuEntry resume = MenuEntry::item("resume", "Reprendre la synchronisation", ItemState::disabled);
  std::vector<MenuEntry> pauses = pause_menu_items();
  TrayMenuItems store{.resume = resume.id, .pauses = {}};
  for (const MenuEntry& pause : pauses) store.pauses.push_back(pause.id);
  std::vector<MenuEntry> pause_entries{std::move(resume)};
  std::ranges::move(pauses, std::back_inserter(pause_entries));
  MenuEntry pause_menu =
      MenuEntry::submenu("Suspendre la synchronisation", std::move(pause_entries));
  MenuEntry quit = MenuEntry::item("quit", "Quitter Velto-Drive", ItemState::enabled);

  std::vector<MenuEntry> menu;
  menu.reserve(8);
  menu.push_back(std::move(open));
  menu.push_back(std::move(web));
  menu.push_back(std::move(settings));
  menu.push_back(MenuEntry::separator());
  menu.push_back(std::move(sync_now));
  menu.push_back(std::move(pause_menu));
  menu.push_back(MenuEntry::separator());
  menu.push_back(std::move(quit));

  app.tray().store_menu_items(std::move(store));

  auto icon = VELTO_TRY(tray.create_icon(tray::TrayIconDescription{
      .image = TrayIconSet::embedded().idle,
      .tooltip = "Velto-Drive",
      .menu = std::move(menu),
      .on_menu_item = [&app, shared](std::string_view id) { tray_menu_handler(app, *shared, id); },
      .on_event =
          [&app, shared](const tray::IconEvent& event) {
            tray_click_handler(app, shared->refresh_account, event);
          },
  }));
  std::unique_ptr<tray::TrayIcon> replaced = app.tray().keep_icon(std::move(icon));
  replaced.reset();

  refresh_tray_menu(app);
  return shared;
}

void start_tray_tasks(AppHandle& app, std::shared_ptr<const TrayServices> shared) {
  const bool minimized = started_minimized();
  if (shared->connect) {
    app.spawn("connect", [&app, shared, minimized](std::stop_token stop) {
      shared->connect(app, minimized, std::move(stop));
    });
  }
  app.spawn("tray-ticker", [&app, shared](std::stop_token stop) {
    tray_icon_ticker(app, shared->refresh_account, std::move(stop));
  });
  if (shared->update) {
    app.spawn("update", [&app, shared](std::stop_token stop) {
      update_task(app, *shared->update, std::move(stop));
    });
  }
}

Result<void> setup_tray(AppHandle& app, tray::Tray& tray, TrayServices services) {
  std::shared_ptr<const TrayServices> shared =
      VELTO_TRY(create_tray_icon(app, tray, std::move(services)));
  start_tray_tasks(app, std::move(shared));
  return {};
}

void refresh_tray_menu(AppHandle& app) {
  const bool paused = app.state()->control->is_paused();
  const TrayMenuItems* items = app.tray().menu_items();
  if (items == nullptr) return;
  app.tray().set_item_state(items->resume, paused ? ItemState::enabled : ItemState::disabled);
  for (const std::string& pause : items->pauses) {
    app.tray().set_item_state(pause, paused ? ItemState::disabled : ItemState::enabled);
  }
}

bool started_minimized() {
  // The arguments as the kernel keeps them: each followed by a NUL.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  std::string_view rest = all;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == "--minimized") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void tray_menu_handler(AppHandle& app, const TrayServices& services, std::string_view id) {
  if (id == "web") {
    start_task(app, "tray-web", services.web);
  } else if (id == "open") {
    open_sync_folder(app, services);
  } else if (id == "sync") {
    start_task(app, "tray-sync", services.sync);
  } else if (id == "quit") {
    quit_now(services);
  } else if (id == "resume") {
    set_pause(app, std::nullopt);
  } else if (id == "settings") {
    show_main_window(app, services.refresh_account);
  } else if (const auto index = pause_index(id); index && *index < PAUSE_MENU_CHOICES.size()) {
    choose_pause(app, PAUSE_MENU_CHOICES[*index]);
  }
}

void tray_click_handler(AppHandle& app, const AppTask& refresh_account,
                        const tray::IconEvent& event) {
  if (event == tray::IconEvent{tray::IconEventKind::click, tray::MouseButton::left,
                               tray::ButtonState::released}) {
    show_main_window(app, refresh_account);
  }
}

void on_second_instance(AppHandle& app, const AppTask& refresh_account,
                        const desktop::Launch& /*launch*/) {
  show_main_window(app, refresh_account);
}

}  // namespace velto::app
