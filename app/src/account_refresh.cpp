#include "app/account_refresh.h"

#include <memory>
#include <utility>

#include "app/account_view.h"
#include "app/status.h"
#include "drive-core/drive/account.h"

namespace velto::app {

void refresh_account(AppHandle& app, std::stop_token stop) {
  AppState& state = *app.state();
  std::shared_ptr<drive::Drive> drive = session_drive(state, stop);
  if (!drive) return;
  Result<json::Value> me = drive::fetch_account(*drive, stop);
  if (!me) {
    log_activity(app, "compte : " + me.error().chain_text());
    return;
  }
  state.account.replace(account_from_me(*me));
  app.emit_changed();
}

AppTask refresh_account_task() {
  return [](AppHandle& app, std::stop_token stop) { refresh_account(app, std::move(stop)); };
}

}  // namespace velto::app
