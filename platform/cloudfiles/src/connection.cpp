/*
 * Connects a sync root to a mount and forwards the provider's answers to the operation each ticket
 * holds. connect_sync_root normalizes the path, then takes over a mount already running there or
 * starts one from the matching registration. The returned SyncConnection keeps the mount and a
 * generation number, which it gives back on release. Connecting and releasing share one mutex, so
 * neither sees the other half done.
 */
#include "platform/cloudfiles/connection.h"

#include <fmt/format.h>

#include <mutex>

#include "mount.h"
#include "normal_path.h"
#include "operation.h"
#include "registry_files.h"

namespace velto::cloudfiles {
namespace fs = std::filesystem;

namespace {
std::mutex g_connect_mutex;  // one connect or release of a mount at a time
}

Ticket::Ticket(std::shared_ptr<detail::Operation> operation) : operation_(std::move(operation)) {}

Result<void> Ticket::transfer_data(std::uint64_t offset, ByteView data) const {
  return operation_->transfer_data(offset, data);
}

Result<void> Ticket::transfer_failure(Status status) const {
  return operation_->transfer_failure(status);
}

Result<void> Ticket::report_progress(std::uint64_t total, std::uint64_t completed) const {
  return operation_->report_progress(total, completed);
}

std::optional<std::uint64_t> Ticket::awaited_offset() const { return operation_->awaited_offset(); }

Result<void> Ticket::acknowledge(Status status) const { return operation_->acknowledge(status); }

// root_ is read from mount_ because the parameter has been moved from by then; this relies on
// mount_ being declared before root_ in the class.
SyncConnection::SyncConnection(std::shared_ptr<detail::Mount> mount, std::uint64_t generation)
    : mount_(std::move(mount)), generation_(generation), root_(mount_->paths().root) {}

SyncConnection::~SyncConnection() { release(); }

const fs::path& SyncConnection::root() const { return root_; }

// May be called more than once: the first call clears mount_, so a later one, such as the
// destructor's, does nothing.
void SyncConnection::release() {
  std::lock_guard lock(g_connect_mutex);
  if (!mount_) return;
  // After a take-over, two SyncConnection objects can hold the same mount; the generation tells it
  // which of them is letting go.
  mount_->release(generation_);
  mount_.reset();
}

Result<std::unique_ptr<SyncConnection>> connect_sync_root(const fs::path& root,
                                                          std::weak_ptr<SyncCallbacks> callbacks,
                                                          const ConnectOptions& options) {
  const fs::path normal = detail::normal_path(root);
  const auto failure = [&](const std::string& why) {
    return fail(fmt::format("Connexion de {} : {}", root.native(), why));
  };
  if (!normal.is_absolute()) return failure("chemin relatif");
  // Held from the lookup to the start of the mount, so two connects for one folder cannot both
  // find none and start two.
  std::lock_guard lock(g_connect_mutex);
  if (auto running = detail::mount_at(normal)) {
    if (running->attached()) {
      const auto generation = running->take_over(std::move(callbacks), options);
      return std::make_unique<SyncConnection>(std::move(running), generation);
    }
    // Unmounted from outside (or its connection broke) since: the folder gets a new mount,
    // and the old one ends with its connection.
    running->abandon();
  }
  auto registrations = detail::all_registrations();
  if (!registrations) return failure(registrations.error().chain_text());
  for (const auto& found : *registrations) {
    // Both sides are normalized, so a different spelling of the same path still matches its
    // registration.
    if (detail::normal_path(found.info.registration.path) != normal) continue;
    auto mount =
        detail::Mount::start(found.folder.mount_paths(normal),
                             found.info.registration.allow_pinning, std::move(callbacks), options);
    if (!mount) return failure(mount.error().chain_text());
    return std::make_unique<SyncConnection>(std::move(*mount), 1);
  }
  return failure("ce dossier n'est pas une racine de synchronisation enregistrée");
}

}  // namespace velto::cloudfiles
