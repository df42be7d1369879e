#include "app/account_refresh.h"

#include <memory>
#include <utility>

#include "app/account_view.h"
#include "app/status.h"
#include "drive-core/drive/account.h"

namespace velto::app {

void refresh_account(AppHandle& app, std::stop_token stop) {
  AppState& state = *app.state();
  const std::uint64_t turn = state.turns.current();
  std::shared_ptr<drive::Drive> drive = session_drive(state, stop);
  if (!drive) return;
  refresh_account(app, *drive, turn, std::move(stop));
}

void refresh_account(AppHandle& app, const drive::Drive& drive, std::uint64_t turn,
                     std::stop_token stop) {
  AppState& state = *app.state();
  Result<json::Value> me = drive::fetch_account(drive, stop);
  if (state.turns.current() != turn) return;  // the session it read is gone
  if (!me) {
    log_activity(app, "compte : " + me.error().chain_text());
    return;
  }
  AccountView view = account_from_me(*me);
  {
    // Checked again under the lock sign-out clears the view under, once its turn began: a
    // refresh of the old session never stores after that clearing.
    auto account = state.account.lock();
    if (state.turns.current() != turn) return;
    *account = std::move(view);
  }
  app.emit_changed();
}

AppTask refresh_account_task() {
  return [](AppHandle& app, std::stop_token stop) { refresh_account(app, std::move(stop)); };
}

}  // namespace velto::app
