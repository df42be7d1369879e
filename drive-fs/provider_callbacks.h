// The provider's answers to removals, renames, freeing and pin changes of placeholders. Local
// deletions and renames reach the service only here: the file watcher reports creations and
// changes alone, and the layer asks the provider before it removes or renames a placeholder.
//
// delete    the item is deleted on the service (a not-found answer counts as done: "supprimé du
//           cloud : {id}", its rows go) or, when the service cannot take it, queued for the
//           replay ("suppression mise en attente ({message})", its rows stay); the removal then
//           goes ahead. Nothing is sent for an item the database does not know (among them the
//           engine's own removals after a remote deletion) nor for one in the ignore set (the
//           engine removing an excluded item). A deletion is never lost in silence: when the
//           service did not take it and it cannot be queued either, the removal is refused
//           ("suppression de {full path} refusée : {message}") and the entry stays.
// rename    the item is moved or renamed on the service and its row follows ("renommé : {new
//           relative path}"); a rename the database already shows (the engine's own) sends
//           nothing, nor does one of an item in the ignore set (the engine stepping through a
//           remote batch that moves it more than once). Names are case-sensitive: a change of
//           letter case alone is a rename. A destination folder made here a moment ago, which the
//           engine has not sent yet, is made on the service first, with the missing folders above
//           it ("dossier créé dans le cloud : {relative path}"), and becomes their placeholder
//           here. A folder renamed onto an empty folder takes its place: the empty folder's item is
//           deleted first. (A file renamed onto a file placeholder never arrives here: the layer
//           makes it the next version of the item replaced and asks for the removal of the moved
//           file's own item.) A move out of the root deletes the item as above. Refused
//           ("renommage de {full source path} refusé : {message}"): "élément inconnu",
//           "destination invalide" (the target's folder is a file), "nom invalide" (a target
//           name the relative form cannot carry), "le dossier remplacé n'est pas vide", or the
//           service's or the database's error. The entry then keeps its name and place.
// refusals  carry why, for the program's errno: the service out of reach (no answer, no answer
//           in time, a busy or failing service) `NetworkUnavailable` (ENETDOWN); a name the
//           service cannot take (its 400 answers, "nom invalide", "destination invalide")
//           `InvalidRequest` (EINVAL); a name the service holds already (NAME_EXISTS, a replaced
//           folder that is not empty there) `NameCollision` (EEXIST); a database failure
//           `Unsuccessful` (EIO); the service's other refusals and "élément inconnu"
//           `AccessDenied` (EACCES).
// dehydrate always let through; rules and database untouched.
// pins      one `PinChanged` per path, in order, for the engine.
//
// Threads. Delete, rename and dehydrate answers run on the layer's callback threads (never on
// the engine's), several at once, each blocking its thread while its drive request runs. Those
// requests end when the provider stops or when the provider's `callback_deadline` has passed
// (45 s, below the layer's 60 s time-out; one deadline for all the requests of a rename): a
// deletion then is queued and let through, a rename refused ("le service n'a pas répondu à
// temps"). The database lock is taken around reads and
// writes only, never across a request; the ignore set's lock only for one look-up; never both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"
#include "platform/cloudfiles/callbacks.h"

namespace velto::sync {

// The error of a drive request cut short by the callback's deadline.
inline constexpr std::string_view kNoAnswerInTime = "le service n'a pas répondu à temps";

// `Success` lets the removal go ahead; `Unsuccessful` refuses it (the entry stays).
cloudfiles::Status delete_callback(SyncProvider& provider,
                                   const cloudfiles::DeleteRequest& request);

// Deletes the item on the service, then forgets its rows; when the service did not take the
// deletion, queues it instead. A folder in which the service answered a deletion made here with
// "not found" (the item removed or replaced elsewhere) is queued without a request, "suppression
// mise en attente (le dossier a changé dans le cloud)", and so is the folder above it: it may
// hold a version nobody here has seen, which the replay after the next poll spares. Fails, with the
// database's error, only when the deletion reached neither the service nor the queue: the local
// removal must then be refused. A database failure after the service took the deletion is logged
// and does not fail. Logs as above.
// `local_path`: the entry a program removes here, kept as a `LocalStep` for a batch being made
// once the service took its deletion.
[[nodiscard]] Result<void> finish_remote_delete(
    SyncProvider& provider, std::string_view id, bool is_folder,
    std::optional<std::string> local_path = std::nullopt);

// `Success` lets the rename go ahead; any other status refuses it, saying why (above).
cloudfiles::Status rename_callback(SyncProvider& provider,
                                   const cloudfiles::RenameRequest& request);

// Moves the item `id` to `target` (a relative path) on the service and in its row, as a rename
// here does: for a move that reached no rename callback, made while the client did not run.
// Logs and makes folders as above; fails with the refusal's reason.
[[nodiscard]] Result<void> follow_unseen_move(SyncProvider& provider, std::string_view id,
                                              const std::string& target);

// Always `Success`.
cloudfiles::Status dehydrate_callback(SyncProvider& provider,
                                      const cloudfiles::CallbackRequest& request);

// Pin states written by a user (absolute paths): one `PinChanged` each, in order; dropped when
// the engine is gone. Runs on the connection's state-watcher thread and returns at once. The
// layer reports only users' writes, never the engine's own `set_pin_state`: the engine's pins
// below a folder must not become rules of their own.
void state_changed_callback(SyncProvider& provider,
                            const std::vector<std::filesystem::path>& paths);

}  // namespace velto::sync
