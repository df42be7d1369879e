// The shell's hot paths. The sinks run inside hydration and upload callbacks, so
// `log_activity` and `apply_status` from eight threads at once are measured against the floor
// of the same work with nothing of ours: a bare mutex-guarded deque append of the same
// preformatted lines, trimmed to 300. They run through two handles: the recording handle of the
// tests (which keeps every tooltip under a lock of its own), and the program's own handle
// (WindowAppHandle, with no window, its posts run by a GLib main loop on a thread of its own, as
// the program's main loop runs them, and a tray icon that hands each change to that loop the way
// the notification-area icon does). The window's snapshot is measured
// against nlohmann's `ordered_json::dump` of the same document built beforehand.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/window_app_handle.h"
#include "app/status.h"
#include "app/testing/recording_app_handle.h"
#include "app/window_records.h"
#include "drive-fs/exclusions.h"
#include "platform/tray/tray_icon.h"

namespace velto::app {
namespace {

constexpr int kThreads = 8;
const std::string kMessage = "envoyé : Documents\\Projets 2024\\rapport annuel (final).pdf";

// One handle shared by the threads of a run; the system clock, as in the program.
testing::RecordingAppHandle& shared_handle() {
  static const auto handle = testing::RecordingAppHandle::make({}, std::make_shared<SystemClock>());
  return *handle;
}

// A tray icon that, like the notification-area icon, queues each change as a job of the default
// main context and makes it there (here: keeps the tooltip; the statuses set nothing else).
class PostingIcon final : public tray::TrayIcon {
 public:
  void set_image(tray::RgbaImage) override {}
  void set_tooltip(std::string text) override {
    post(new Change{this, [text = std::move(text)](PostingIcon& icon) { icon.tooltip_ = text; }});
  }
  void set_item_state(std::string, tray::ItemState) override {}

 private:
  struct Change {
    PostingIcon* icon;
    std::function<void(PostingIcon&)> make;
  };
  static void post(Change* change) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Change*>(data);
          c->make(*c->icon);
          return G_SOURCE_REMOVE;
        },
        change, [](gpointer data) { delete static_cast<Change*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  std::string tooltip_;  // main loop's thread
};

// The program's handle with its icon, and the main loop that runs what it posts, for the whole
// run.
struct ProgramHandle {
  ProgramHandle() { handle->tray().keep_icon(std::make_unique<PostingIcon>()); }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::shared_ptr<shell::WindowAppHandle> handle = std::make_shared<shell::WindowAppHandle>(
      new_app_state({}, std::make_shared<SystemClock>()), std::make_shared<SystemClock>());
  std::thread main_loop{[this] { g_main_loop_run(loop); }};
};
shell::WindowAppHandle& program_handle() {
  static ProgramHandle* const program = new ProgramHandle;  // lives until the process ends
  return *program->handle;
}

void LogActivity(benchmark::State& state) {
  auto& app = shared_handle();
  for (auto _ : state) log_activity(app, kMessage);
}
BENCHMARK(LogActivity)->Threads(kThreads)->UseRealTime();

void ApplyStatus(benchmark::State& state) {
  auto& app = shared_handle();
  const sync::SyncStatus status = sync::status::Syncing{"Envoi de rapport annuel (final).pdf"};
  for (auto _ : state) apply_status(app, status);
}
BENCHMARK(ApplyStatus)->Threads(kThreads)->UseRealTime();

void LogActivityProgramHandle(benchmark::State& state) {
  auto& app = program_handle();
  for (auto _ : state) log_activity(app, kMessage);
}
BENCHMARK(LogActivityProgramHandle)->Threads(kThreads)->UseRealTime();

void ApplyStatusProgramHandle(benchmark::State& state) {
  auto& app = program_handle();
  const sync::SyncStatus status = sync::status::Syncing{"Envoi de rapport annuel (final).pdf"};
  for (auto _ : state) apply_status(app, status);
}
BENCHMARK(ApplyStatusProgramHandle)->Threads(kThreads)->UseRealTime();

// The floor: the lines already made, appended under one mutex, the oldest dropped beyond 300.
void FloorDequeAppend(benchmark::State& state) {
  static std::mutex mutex;
  static std::deque<std::string> lines;
  const std::string line = "14:03:07 " + kMessage;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    if (lines.size() > kMaxLogLines) lines.pop_front();
  }
}
BENCHMARK(FloorDequeAppend)->Threads(kThreads)->UseRealTime();

// A full snapshot: 200 lines, 50 transfers, 32 + 32 patterns, an account.
UiState full_snapshot() {
  UiState ui;
  ui.logged_in = true;
  ui.username = "camille.dupont";
  ui.root = "/home/camille/Velto-Drive";
  ui.status = "Synchronisation…";
  ui.status_kind = "syncing";
  for (int i = 0; i < 200; ++i) {
    ui.logs.push_back(fmt::format("14:{:02}:{:02} envoyé : Documents\\Projets\\fichier {}.pdf",
                                  i / 60, i % 60, i));
  }
  ui.version = "0.2.1";
  ui.paused = std::nullopt;
  for (std::uint64_t i = 1; i <= 50; ++i) {
    ui.transfers.push_back(
        {i, fmt::format("photo {}.jpg", i), i % 2 == 0, i * 1'000'000, 50'000'000});
  }
  ui.up_rate = 1536.0;
  ui.down_rate = 2'345'678.25;
  ui.account =
      AccountView{123'456'789, 4'321, 10'000'000'000, 100'000, "Perso", "Velto", "#1A2b3C"};
  for (auto pattern : sync::default_exclusions()) {
    ui.exclusions.emplace_back(pattern);
    ui.default_exclusions.emplace_back(pattern);
  }
  ui.update = "Version 0.3.0 disponible";
  return ui;
}

nlohmann::ordered_json as_document(const UiState& ui) {
  using Ordered = nlohmann::ordered_json;
  Ordered doc = Ordered::object();
  doc["logged_in"] = ui.logged_in;
  doc["username"] = *ui.username;
  doc["root"] = ui.root.native();
  doc["default_rule"] = "cloud";
  doc["status"] = ui.status;
  doc["status_kind"] = ui.status_kind;
  doc["logs"] = ui.logs;
  doc["supported"] = true;
  doc["version"] = ui.version;
  doc["paused"] = nullptr;
  Ordered transfers = Ordered::array();
  for (const auto& t : ui.transfers) {
    Ordered one = Ordered::object();
    one["id"] = t.id;
    one["name"] = t.name;
    one["upload"] = t.upload;
    one["done"] = t.done;
    one["total"] = t.total;
    transfers.push_back(std::move(one));
  }
  doc["transfers"] = std::move(transfers);
  doc["up_rate"] = ui.up_rate;
  doc["down_rate"] = ui.down_rate;
  Ordered account = Ordered::object();
  account["used_bytes"] = ui.account->used_bytes;
  account["file_count"] = ui.account->file_count;
  account["max_bytes"] = *ui.account->max_bytes;
  account["max_files"] = *ui.account->max_files;
  account["plan"] = *ui.account->plan;
  account["brand_name"] = *ui.account->brand_name;
  account["color"] = *ui.account->color;
  doc["account"] = std::move(account);
  doc["exclusions"] = ui.exclusions;
  doc["default_exclusions"] = ui.default_exclusions;
  doc["update"] = ui.update;
  return doc;
}

void SerializeUiState(benchmark::State& state) {
  const UiState ui = full_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serialize_ui_state(ui);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(SerializeUiState);

void OrderedJsonDump(benchmark::State& state) {
  const auto document = as_document(full_snapshot());
  if (document.dump() != serialize_ui_state(full_snapshot())) {
    state.SkipWithError("the two writers disagree");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = document.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(OrderedJsonDump);

}  // namespace
}  // namespace velto::app

BENCHMARK_MAIN();
