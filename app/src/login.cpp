/*
 * Signs a user in and opens the session on the chosen folder. Both entry points share sign_in,
 * which checks the folder and user name, unlocks the account, opens the drive, saves the key
 * bundle and settings, and begins a new turn. The drive, root and turn then go to the opening in
 * session.cpp, which login waits for and login_later hands to its work runners.
 */
#include "app/login.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "app/app_state.h"
#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/session.h"
#include "app/settings_writer.h"
#include "app/status.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/drive/session.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "unicode_text.h"

namespace velto::app {
namespace {

// Wipes the password when the sign-in ends, on every road out of it.
class PasswordWipe {
 public:
  // Holds a reference to the caller's string, which must outlive this object and is emptied by it.
  explicit PasswordWipe(std::string& password) : password_(password) {}
  PasswordWipe(const PasswordWipe&) = delete;
  PasswordWipe& operator=(const PasswordWipe&) = delete;
  ~PasswordWipe() { wipe(); }
  void wipe() {
    crypto::wipe_bytes({reinterpret_cast<std::uint8_t*>(password_.data()), password_.size()});
    // With the text emptied, the destructor's second wipe after an early one has nothing left to
    // do.
    password_.clear();
  }

 private:
  std::string& password_;
};

}  // namespace

// The state database path, the unlock and the saved settings all take the name in this one form.
std::string sign_in_user_name(std::string_view typed) {
  return lower_case(trim_white_space(typed));
}

namespace {

// A sign-in through its step 8: the drive signed in, the settings saved, the turn begun.
struct SignedIn {
  std::shared_ptr<drive::Drive> drive;
  std::filesystem::path root;
  // Carried to the opening, which gives up when the current turn is no longer this one.
  std::uint64_t turn = 0;
};

Result<SignedIn> sign_in(AppHandle& app, const SessionServices& services, std::string_view username,
                         std::string& password, std::string_view root,
                         const std::stop_token& stop) {
  PasswordWipe password_wipe(password);
  const std::filesystem::path root_path(trim_white_space(root));
  // A relative folder such as "docs" is refused, as it would depend on the process's current
  // directory.
  if (root_path.empty() || !root_path.is_absolute()) {
    return fail("Choisissez l'emplacement du dossier");
  }
  // Before the account is touched: a folder that would cover the user's own files is never
  // stored nor registered.
  VELTO_TRY(cloudfiles::check_sync_root_place(root_path));
  const std::string user = sign_in_user_name(username);
  // The path is not kept: the call ends the sign-in, before any server is contacted, for a name
  // that gives no path.
  VELTO_TRY(state_db_path(user));

  auto client = api::discover_servers(services.master_url, stop, services.client);
  if (!client) return fail(Error(std::move(client).error()));
  Result<crypto::KeyBundle> bundle = drive::unlock_account(**client, user, password, stop);
  // The unlock is the password's last use, so it is wiped before the result is looked at and
  // before the drive is opened.
  password_wipe.wipe();
  if (!bundle) return fail(std::move(bundle).error());
  std::shared_ptr<drive::Drive> drive = VELTO_TRY(
      drive::open_drive(std::move(*client), user, std::move(*bundle), stop, services.drive));

  // Saved before the settings, so a store that refuses the key ends the sign-in with the settings
  // not yet changed.
  VELTO_TRY(store_key_bundle(*services.store, drive->username(), drive->bundle()));
  VELTO_TRY(change_settings(app, [&](Config& config) {
    config.username = user;
    config.root = root_path;
  }));
  // From here on this sign-in overtakes every opening and refresh begun before it.
  const std::uint64_t turn = app.state()->turns.begin_turn();
  log_activity(app, "connecté : " + user);
  return SignedIn{.drive = std::move(drive), .root = root_path, .turn = turn};
}

}  // namespace

Result<void> login(AppHandle& app, const SessionServices& services, std::string_view username,
                   std::string& password, std::string_view root, std::stop_token stop) {
  SignedIn signed_in = VELTO_TRY(sign_in(app, services, username, password, root, stop));
  // A failure here is returned as it is; the key bundle and settings saved by sign_in stay.
  VELTO_TRY(open_account_session(app, services, std::move(signed_in.drive), signed_in.root,
                                 signed_in.turn, std::move(stop)));
  return {};
}

void login_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                 std::string_view username, std::string& password, std::string_view root,
                 std::stop_token stop, LaterWork work,
                 std::move_only_function<void(Result<void>)> done) {
  // Runs on the calling thread, so the password and the two views are not needed after this
  // function returns. Only the opening is deferred.
  Result<SignedIn> signed_in = sign_in(*app, *services, username, password, root, stop);
  if (!signed_in) {
    done(fail(std::move(signed_in).error()));
    return;
  }
  open_account_session_later(std::move(app), std::move(services), std::move(signed_in->drive),
                             std::move(signed_in->root), signed_in->turn, std::move(stop),
                             std::move(work),
                             [done = std::move(done)](Result<Opening> opened) mutable {
                               if (!opened) {
                                 done(fail(std::move(opened).error()));
                               } else {
                                 // An overtaken opening lands here too: like a stored one, it is
                                 // reported as success.
                                 done({});
                               }
                             });
}

}  // namespace velto::app
