/*
 * Turns the engine's sync status into a kind and a text to show, and keeps the activity log. An
 * engine status goes through apply_status to set_status, which writes it to the state, passes the
 * text to the tray and announces the change. A log line goes to log_activity, which appends it,
 * drops the oldest beyond the limit and announces the change too. The two engine callbacks lead
 * into these paths and hold the application weakly.
 */
#include "app/status.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace velto::app {

StatusPair status_of(const sync::SyncStatus& status) {
  return std::visit(
      [](const auto& s) -> StatusPair {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, sync::status::Starting>) {
          return {"syncing", "Démarrage…"};
        } else if constexpr (std::is_same_v<S, sync::status::UpToDate>) {
          return {"ok", "À jour"};
        } else if constexpr (std::is_same_v<S, sync::status::Syncing>) {
          return {"syncing", s.detail.empty() ? std::string("Synchronisation…") : s.detail};
        } else if constexpr (std::is_same_v<S, sync::status::Offline>) {
          return {"offline", fmt::format("Hors connexion ({})", s.reason)};
        } else if constexpr (std::is_same_v<S, sync::status::Error>) {
          return {"error", s.message};
        } else {
          // A status type added to the variant without its own branch stops the build here instead
          // of being shown as paused.
          static_assert(std::is_same_v<S, sync::status::Paused>);
          return {"paused", "En pause"};
        }
      },
      status);
}

// An empty status leaves out the dash as well: "" gives "Velto-Drive", and "À jour" gives
// "Velto-Drive — À jour".
std::string tooltip_text(std::string_view status_text) {
  constexpr std::string_view kName = "Velto-Drive";
  constexpr std::string_view kDash = " — ";
  std::string text;
  text.reserve(kName.size() + kDash.size() + status_text.size());
  text.append(kName);
  if (!status_text.empty()) text.append(kDash).append(status_text);
  return text;
}

void set_status(AppHandle& app, std::string_view kind, std::string_view text) {
  {
    // Written in place: the state's strings keep their buffers, so a status no longer than the
    // ones before it allocates and frees nothing, and the status lock is the only lock taken.
    auto status = app.state()->status.lock();
    status->kind.assign(kind);
    status->text.assign(text);
  }
  // Runs after the block above has released the status lock, so neither the tray nor the listeners
  // are called under it.
  app.set_tray_status(text);
  app.emit_changed();
}

// Has the same cases and texts as status_of, so a change to one belongs in the other. Here the
// texts go on as views of literals or of `status`, which outlives the call; only the offline text
// is built as a new string.
void apply_status(AppHandle& app, const sync::SyncStatus& status) {
  std::visit(
      [&app](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, sync::status::Starting>) {
          set_status(app, "syncing", "Démarrage…");
        } else if constexpr (std::is_same_v<S, sync::status::UpToDate>) {
          set_status(app, "ok", "À jour");
        } else if constexpr (std::is_same_v<S, sync::status::Syncing>) {
          set_status(
              app, "syncing",
              s.detail.empty() ? std::string_view("Synchronisation…") : std::string_view(s.detail));
        } else if constexpr (std::is_same_v<S, sync::status::Offline>) {
          set_status(app, "offline", fmt::format("Hors connexion ({})", s.reason));
        } else if constexpr (std::is_same_v<S, sync::status::Error>) {
          set_status(app, "error", s.message);
        } else {
          static_assert(std::is_same_v<S, sync::status::Paused>);
          set_status(app, "paused", "En pause");
        }
      },
      status);
}

void log_activity(AppHandle& app, std::string_view message) {
  const std::string time = local_clock_text(app.clock().unix_now());
  std::string line;
  line.reserve(time.size() + 1 + message.size());
  line.append(time).append(1, ' ').append(message);
  std::string dropped;
  {
    auto logs = app.state()->logs.lock();
    logs->push_back(std::move(line));
    // The limit holds after every call: with kMaxLogLines lines already there, the push makes one
    // too many and the front one, the oldest, goes.
    while (logs->size() > kMaxLogLines) {
      dropped = std::move(logs->front());
      logs->pop_front();
    }
  }  // the dropped line is freed after the lock
  app.emit_changed();
}

sync::LogSink engine_log_callback(const std::shared_ptr<AppHandle>& app) {
  // A strong pointer here would keep the application alive for as long as the engine keeps the
  // callback. Once the application is gone, lines are dropped.
  return [weak = std::weak_ptr<AppHandle>(app)](const std::string& line) {
    if (auto handle = weak.lock()) log_activity(*handle, line);
  };
}

sync::StatusSink engine_status_callback(const std::shared_ptr<AppHandle>& app) {
  return [weak = std::weak_ptr<AppHandle>(app)](sync::SyncStatus status) {
    // The pointer from lock() keeps the application alive until the status is applied.
    if (auto handle = weak.lock()) apply_status(*handle, status);
  };
}

}  // namespace velto::app
