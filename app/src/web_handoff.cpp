/*
 * Opens a page of the website, already signed in when a session allows it. The first overload
 * takes the turn and the drive from the state; the second asks the drive for a hand-off fragment
 * and compares turns afterwards. Without a drive or a usable fragment, the plain page address is
 * opened instead.
 */
#include "app/web_handoff.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/status.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/drive/account.h"

namespace velto::app {
namespace {

// The fragment holds the secret that opens the deposited bundle: no copy outlives the call.
void wipe(std::string& text) {
  crypto::wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

void open_web_with_handoff(AppHandle& app, const SessionServices& services, std::string_view path,
                           std::stop_token stop) {
  AppState& state = *app.state();
  // The turn is read before the drive, so a session change between the two shows up as a mismatch
  // later.
  const std::uint64_t turn = state.turns.current();
  std::shared_ptr<drive::Drive> drive = session_drive(state, stop);
  open_web_with_handoff(app, services, path, std::move(drive), turn, std::move(stop));
}

void open_web_with_handoff(AppHandle& app, const SessionServices& services, std::string_view path,
                           std::shared_ptr<drive::Drive> drive, std::uint64_t turn,
                           std::stop_token stop) {
  std::string address = services.web_url + std::string(path);
  AppState& state = *app.state();
  if (drive) {
    Result<std::string> fragment = drive::create_handoff(*drive, stop);
    if (state.turns.current() != turn) {
      // Signed out or in again meanwhile: the hand-off belongs to a session no longer there.
      if (fragment) wipe(*fragment);
    } else if (fragment) {
      constexpr std::string_view kSignInPage = "/connexion#";
      address.clear();
      // Reserving the full length keeps the appends from reallocating, which would leave part of
      // the secret in freed memory.
      address.reserve(services.web_url.size() + kSignInPage.size() + fragment->size());
      address.append(services.web_url).append(kSignInPage).append(*fragment);
      wipe(*fragment);
    } else {
      log_activity(app,
                   "connexion automatique au site impossible : " + fragment.error().chain_text());
    }
  }
  if (services.open_url) (void)services.open_url(address);
  // The address may contain the fragment, so it is wiped once open_url has returned.
  wipe(address);
}

}  // namespace velto::app
