// What the window's session commands and the tray's session items do: sign-out, the folders
// tab's listing, the per-item and default availability rules, the immediate sync request and
// the web front end. The shell's command table (app/shell/session_commands.h) reads the
// arguments and calls these.
//
// Threads: tasks (the dispatcher's workers, the handle's tasks), never the main loop: each
// waits for the session slot, and sign-out also waits for the engine's end, the layer and the
// keyring. The `…_later` forms are the exception: they wait for nothing, may be called on any
// thread (the window's dispatcher calls them on the main loop) and hand their work on. Locks: the
// session slot, taken alone and never across a drive request; `list` takes the provider's database
// lock under it (the order app_state.h gives). Sign-out holds the slot from taking the session out
// until the registration is removed, and the slot is empty from the take on, so a command that
// waited behind it finds no session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/provider_release.h"
#include "app/run_later.h"
#include "app/session_services.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-fs/sync_provider.h"

namespace velto::app {

// The answer of a command that needs a session when the slot holds none.
inline constexpr std::string_view kNotSignedIn = "Non connecté";
// The answer of `set_default_rule` for any text but "cloud" and "local".
inline constexpr std::string_view kInvalidRule = "Règle invalide";

// Sign-out, in this order:
//   1. begins a new turn (session_turns.h): every opening and account refresh under way is
//      overtaken; then waits for the start permit (not ended by `stop`), so that a sync root
//      being started is given up first and none starts until the sign-out is done;
//   2. waits for the session slot (not ended by `stop` either: a sign-out half done would
//      delete the account's files under a running engine), takes the session out and begins
//      another turn (a refresh or a hand-off that copied the session meanwhile is overtaken);
//   3. with a session: stops its engine (`stop_engine`), then removes the account's sync-root
//      registration (the hydrated files and the folders go back into the root as plain
//      entries); then releases the slot. A failed removal logs "déconnexion : dossier non
//      libéré : {error and its causes}" once the slot is released;
//   4. the account: the stopped session's user, or without a session the settings' user name
//      (it may be absent). With one: deletes the stored key bundle (store entry and key file; a
//      refusal of the store logs "déconnexion : clé du compte non effacée : {…}"), waits until
//      the provider's last reference is gone (at most `release_wait`, and no longer than
//      `stop`), then deletes "{user}.db", "{user}.db-wal" and "{user}.db-shm"; a file that
//      cannot be deleted logs "déconnexion : base locale non effacée : {file}: {system's text}".
//      When the provider is still held at the bound all three stay for now (the old log would
//      otherwise be replayed into the next sign-in's database), "déconnexion : base locale non
//      effacée : encore ouverte, effacée dès qu'elle sera libérée" is logged, and a task of the
//      handle deletes them once the provider is let go, unless that user is signed in again;
//   5. removes the user name from the settings and saves them; a failed save is the answer, and
//      nothing below happens;
//   6. clears the account view, sets the status ("", ""), logs "déconnecté".
// Without a session or a user name the steps that need them are skipped. The sync folder, the
// root, the exclusions and the pause stay.
[[nodiscard]] Result<void> logout_command(
    AppHandle& app, const SessionServices& services, std::stop_token stop = {},
    std::chrono::milliseconds release_wait = kProviderReleaseWait);

// The same sign-out with no thread waiting for the start permit or the slot: those waits are
// callbacks (SessionTurns::when_free, then SessionSlot::when_free), step 3 runs on
// `work.holding_slot`, the rest on `work.other`, and `done` gets the outcome there. The new turn
// begins before this returns. Work dropped (the program ending) ends the sign-out where it
// stood, `done` dropped uncalled.
void logout_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                  LaterWork work, std::stop_token stop,
                  std::move_only_function<void(Result<void>)> done,
                  std::chrono::milliseconds release_wait = kProviderReleaseWait);

// The entries of the folder at `path` (names joined with "\", "" for the root) as one JSON
// array of folder entries (window_records.h), read under the slot and the database lock; the
// listing's error ("{path} inconnu"), or kNotSignedIn without a session. A stop before the
// slot comes counts as no session.
[[nodiscard]] Result<json::Value> list_command(AppState& state, std::string_view path,
                                               std::stop_token stop = {});
// The same with the slot's permit already held, released once the entries are read.
[[nodiscard]] Result<json::Value> list_command(SessionSlot::Guard slot, std::string_view path);

// Sends the engine the rule of the item at `path`, the path unchanged: "cloud", "local" or
// "excluded"; any other text and none clear the item's own rule. kNotSignedIn without a
// session. What the path names is the engine's to find out.
[[nodiscard]] Result<void> set_rule_command(AppState& state, std::string path,
                                            const std::optional<std::string>& rule,
                                            std::stop_token stop = {});
// The same with the slot's permit already held.
[[nodiscard]] Result<void> set_rule_command(SessionSlot::Guard slot, std::string path,
                                            const std::optional<std::string>& rule);

// Sends the engine the default rule "cloud" or "local". Any other text ("excluded" included) is
// kInvalidRule, before the slot is looked at; then kNotSignedIn without a session.
[[nodiscard]] Result<void> set_default_rule_command(AppState& state, std::string_view rule,
                                                    std::stop_token stop = {});
// The same with the slot's permit already held; the rule is still looked at first.
[[nodiscard]] Result<void> set_default_rule_command(SessionSlot::Guard slot, std::string_view rule);

// Asks the running engine to look at the service's changes now; nothing without a session.
void request_sync(AppState& state, std::stop_token stop = {});
// The same with the slot's permit already held: the window's `sync_now` waits for it without a
// thread (CommandRuns::WithSlot).
void request_sync(SessionSlot::Guard slot);
// The window's `sync_now`: `request_sync`; it always answers null.
void sync_now_command(AppState& state, std::stop_token stop = {});
// The window's `open_web`: the web front end's home page through the hand-off
// (web_handoff.h); it always answers null.
void open_web_command(AppHandle& app, const SessionServices& services, std::stop_token stop = {});
// The same with no thread waiting for the slot: the turn is read at once, the drive copied on
// `work.holding_slot` once the slot is free, the hand-off made on `work.other`, then `done`.
// Work dropped (the program ending) opens nothing, `done` dropped uncalled.
void open_web_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                    LaterWork work, std::stop_token stop, std::move_only_function<void()> done);

// The tray's "sync" and "web" items (TrayServices in tray_menu.h): `request_sync`, and the web
// front end's home page through the hand-off. Nothing is shown or logged but what the hand-off
// logs.
AppTask tray_sync_task();
AppTask tray_web_task(std::shared_ptr<const SessionServices> services);

}  // namespace velto::app
