#include "app/tray_ticker.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/free_memory.h"
#include "app/pause.h"
#include "app/tray_icons.h"

namespace velto::app {
namespace {

constexpr std::chrono::milliseconds kPassInterval{250};
constexpr std::uint64_t kPassesPerRateStep = 4;           // about once a second
constexpr std::uint64_t kPassesPerAccountRefresh = 3600;  // about every fifteen minutes

// One step of the smoothed rate: the bytes moved since the last step weigh 0.4, the old rate
// 0.6; a rate below one byte a second is none.
double next_rate(double rate, std::uint64_t total, std::uint64_t previous_total) {
  const double moved = static_cast<double>(total - previous_total);  // the counters only grow
  const double next = 0.4 * moved + 0.6 * rate;
  return next < 1.0 ? 0.0 : next;
}

}  // namespace

void tray_icon_ticker(AppHandle& app, const AppTask& refresh_account, std::stop_token stop) {
  const TrayIconSet& icons = TrayIconSet::embedded();
  AppState& state = *app.state();
  sync::SyncControl& control = *state.control;

  std::uint64_t tick = 0;
  std::size_t frame = 0;
  std::string_view last_icon;  // "paused", "offline", "sync", "idle"; empty before the first
  bool last_paused = control.is_paused();
  bool last_active = false;
  std::uint64_t previous_up = control.uploaded_bytes();
  std::uint64_t previous_down = control.downloaded_bytes();

  while (app.clock().sleep_for(kPassInterval, stop)) {
    const bool paused = control.is_paused();
    if (paused != last_paused) {
      last_paused = paused;
      if (!paused) set_pause(app, std::nullopt);
    }

    bool offline = false;
    bool syncing = false;
    {
      auto status = state.status.lock();
      offline = status->kind == "offline";
      syncing = status->kind == "syncing";
    }
    const bool active = !control.transfers_snapshot().empty() || syncing;
    // The chunk buffers of the transfers just ended are free now, but the allocator keeps them.
    if (last_active && !active) give_back_free_memory();
    last_active = active;

    const tray::RgbaImage* image = &icons.idle;
    std::string_view name = "idle";
    if (paused) {
      image = &icons.paused;
      name = "paused";
    } else if (offline) {
      image = &icons.offline;
      name = "offline";
    } else if (active) {
      frame = (frame + 1) % icons.frames.size();
      image = &icons.frames[frame];
      name = "sync";
    }
    if (name == "sync" || name != last_icon) {
      last_icon = name;
      app.tray().set_image(*image);
    }

    if (tick % kPassesPerRateStep == 0) {
      const std::uint64_t up = control.uploaded_bytes();
      const std::uint64_t down = control.downloaded_bytes();
      bool moving = false;
      {
        auto rates = state.rates.lock();
        rates->up = next_rate(rates->up, up, previous_up);
        rates->down = next_rate(rates->down, down, previous_down);
        moving = rates->up > 0 || rates->down > 0;
      }
      previous_up = up;
      previous_down = down;
      if (active || moving) app.emit_changed();
    }

    if (tick != 0 && tick % kPassesPerAccountRefresh == 0 && refresh_account) {
      refresh_account(app, stop);
    }
    ++tick;
  }
}

}  // namespace velto::app
