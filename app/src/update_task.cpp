#include "app/update_task.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "app/status.h"

namespace velto::app {
namespace {

std::unexpected<Error> interrupted() { return fail("mise à jour interrompue"); }

// "HH:MM", the local time of `unix_seconds`.
std::string hours_minutes(std::uint64_t unix_seconds) {
  const std::tm time = local_time(unix_seconds);
  return fmt::format("{:02}:{:02}", time.tm_hour, time.tm_min);
}

// Waits while transfers run: each step takes the snapshot and ends the wait when it is empty,
// else shows the waiting text and sleeps one step. After the last step's sleep the wait ends
// without another look. False when `stop` ended a sleep.
bool wait_for_transfers(AppHandle& app, const AppState& state, const std::string& version,
                        std::stop_token stop) {
  for (int step = 0; step < kTransferWaitSteps; ++step) {
    if (state.control->transfers_snapshot().empty()) return true;
    set_update_status(
        app, fmt::format("Version {} : installation après les transferts en cours", version));
    if (!app.clock().sleep_for(kTransferWaitStep, stop)) return false;
  }
  return true;
}

std::string unavailable_text(const Error& error) {
  return fmt::format("Mises à jour indisponibles pour l'instant ({})", error.chain_text());
}

}  // namespace

UpdateServices program_update_services(std::vector<std::string> arguments,
                                       updater::RestartSteps steps) {
  struct Restart {
    std::vector<std::string> arguments;
    updater::RestartSteps steps;
    // Two checks that both installed would otherwise release and recover at the same time.
    std::mutex one_at_a_time;
  };
  auto shared = std::make_shared<Restart>(std::move(arguments), std::move(steps));
  UpdateServices services;
  services.restart = [shared](const updater::Updater& updater) -> Result<void> {
    std::lock_guard lock(shared->one_at_a_time);
    return fail(
        updater::restart_program(updater.restart_target(), shared->arguments, shared->steps));
  };
  return services;
}

void set_update_status(AppHandle& app, std::string text) {
  app.state()->update.replace(std::move(text));
  app.emit_changed();
}

Result<void> check_for_update(AppHandle& app, const UpdateServices& services,
                              std::stop_token stop) {
  const std::shared_ptr<AppState> state = app.state();
  set_update_status(app, "Recherche d'une mise à jour…");

  // An updater that cannot be made (a build without an update key) ends the check as a failed
  // check does: the text would otherwise say it is still searching, for ever.
  auto obtained = services.obtain_updater();
  if (!obtained) {
    set_update_status(app, unavailable_text(obtained.error()));
    return fail(std::move(obtained).error());
  }
  const updater::Updater& updater = *obtained;

  auto checked = updater.check(stop);
  if (!checked) {
    set_update_status(app, unavailable_text(checked.error()));
    return fail(std::move(checked).error());
  }
  if (!checked->has_value()) {
    set_update_status(app, fmt::format("À jour (dernière vérification à {})",
                                       hours_minutes(app.clock().unix_now())));
    return {};
  }
  const updater::AvailableUpdate& update = **checked;

  log_activity(app, fmt::format("mise à jour {} disponible", update.version));
  if (!wait_for_transfers(app, *state, update.version, stop)) return interrupted();
  set_update_status(app, fmt::format("Téléchargement de la version {}…", update.version));
  auto installed = updater.download_and_install(update, stop);
  if (!installed) {
    return fail(std::move(installed).error().context("installation de la mise à jour"));
  }

  log_activity(app, fmt::format("version {} installée, redémarrage", update.version));
  auto restarted = services.restart(updater);
  if (!restarted) {
    log_activity(app, fmt::format("redémarrage impossible : {}", restarted.error().chain_text()));
  }
  return {};
}

void update_task(AppHandle& app, const UpdateServices& services, std::stop_token stop) {
  if (!app.clock().sleep_for(kFirstUpdateCheckDelay, stop)) return;
  while (true) {
    auto checked = check_for_update(app, services, stop);
    if (!checked && !stop.stop_requested()) {
      log_activity(app, fmt::format("mise à jour : {}", checked.error().chain_text()));
    }
    if (!app.clock().sleep_for(kUpdateCheckInterval, stop)) return;
  }
}

std::optional<std::string> check_update_now(AppHandle& app, const UpdateServices& services,
                                            std::stop_token stop) {
  auto checked = check_for_update(app, services, stop);
  if (checked) return std::nullopt;
  return checked.error().chain_text();
}

}  // namespace velto::app
