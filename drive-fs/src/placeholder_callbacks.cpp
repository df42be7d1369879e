// The answers to removals, renames, freeing and pin changes. Until they reach the service,
// removals, renames and freeing go ahead locally, and pin changes go to the engine.
#include "drive-fs/sync_provider.h"

namespace velto::sync {

cloudfiles::Status delete_callback(SyncProvider&, const cloudfiles::DeleteRequest&) {
  return cloudfiles::Status::Success;
}

cloudfiles::Status rename_callback(SyncProvider&, const cloudfiles::RenameRequest&) {
  return cloudfiles::Status::Success;
}

cloudfiles::Status dehydrate_callback(SyncProvider&, const cloudfiles::CallbackRequest&) {
  return cloudfiles::Status::Success;
}

void state_changed_callback(SyncProvider& provider,
                            const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) (void)provider.inbox().send(command::PinChanged{path});
}

}  // namespace velto::sync
