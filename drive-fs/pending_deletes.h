// Deletions made on this computer while the service could not take them: the delete answer
// (provider_callbacks.h) queued them in the state database's `pending` table, and the engine
// sends them again after every successful poll of the change feed, while the service has just
// been reachable.
//
// Threads: the engine's. One request at a time, with the provider's stop token; each database
// step takes the provider's lock for itself only, never across a request. Delete answers may
// queue more rows meanwhile: the next run takes them.
#pragma once

#include <string_view>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// Sends the queued deletions, oldest first (DELETE /v1/folders/{id} or /v1/files/{id}, as
// queued, whatever the disk holds now); a row leaves the queue once the service deleted the
// item or answers that it no longer has it (a code ending in "NOT_FOUND").
//   - A failure that may pass (no answer, a stop, a status of 500 or more, 408, 429, or 401 once
//     the renewed sign-in failed too) ends the run quietly: that row and the later ones wait for
//     the next run.
//   - Any other refusal is the service's answer about that one item: "suppression refusée par le
//     cloud : {id} ({message})", its row goes (the item stays remote and comes back as a
//     placeholder), and the run goes on.
//   - A folder that the change feed has filled here since its removal (another device's new
//     item in it, placed as a placeholder here) is not deleted: "suppression de {id} abandonnée :
//     le dossier a reçu des éléments depuis", its row goes, and it comes back with what it
//     holds, as a refused deletion does.
// Fails only with the database's error (reading the queue, removing a row); the later rows stay.
[[nodiscard]] Result<void> replay_pending_deletes(SyncProvider& provider);

// The change feed brought the item `id` (a new item, or a new version under a new id) into a
// folder whose deletion is queued, before anything placed it here: at the start, a step into a
// missing folder waits for the start's recreation of missing placeholders, which leaves out
// the folders whose deletion is queued, so the replay would find nothing new in the folder and
// delete the item with it. The queued deletions of the folders holding the item, from its own
// up to the first one not queued, are dropped: "suppression de {id} abandonnée : le dossier a
// reçu des éléments depuis", and the recreation brings each back with what it holds. A folder
// that is not queued (one excluded here, whose items nothing here placed) ends the climb.
// Fails only with the database's error.
[[nodiscard]] Result<void> spare_folders_receiving(SyncProvider& provider, std::string_view id);

}  // namespace velto::sync
