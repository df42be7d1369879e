// The engine's upload of one local file of the sync root: as a new remote file, or as a new
// version of the item the state database and the placeholder know, with the conflicts the
// service reports resolved without losing either side.
//
// `upload_file`, in order:
//   1. the remote folder of the file's folder (`create_remote_folder`);
//   2. the file opened beneath the root (never through a symbolic link) and its stamp: size,
//      last-write time and inode; above drive::kUploadLimit `TooLarge`, before any read of the
//      content, any status, copy or transfer;
//   3. the type from the name (mime_types.h), the status Syncing "Envoi de {name}";
//   4. a file of at most the settings' `snapshot_size_limit` is copied (upload_snapshot.h) and
//      sent from the copy; the stamp is read again from the name after the copy, and any
//      difference discards the copy and fails with "Fichier modifié pendant l'envoi : {path}"
//      (the next event or the retry sends the settled file). A failed copy fails with "fichier
//      ouvert par une autre application", the copy's error as cause. A larger file is read in
//      place through the open descriptor, and the drive's own check after the last chunk
//      refuses a file changed meanwhile;
//   5. an upload transfer named after the file (its progress through
//      `transfer_progress_callback`), `drive::send_file` with the last-write second, the
//      replaced id, the control's pause gate and the provider's stop token; the transfer ends,
//      then the copy is removed;
//   6. success: `record_uploaded_file` with the stamp read in 2, then the placeholder: a new
//      file is converted, a new version marked in sync, each under the new id, and "envoyé :
//      {relative path}" is logged. Both check the file against the stamp under the layer's
//      lock: a file written since it was read keeps the new id but stays not in sync, and its
//      row keeps the pair sent, so the next push sends the change as a new version. A file
//      renamed or moved while it was sent (its name no longer holds the inode opened in 2, and
//      the open descriptor names it elsewhere below the root), a new file or a new version, is
//      followed: the item is moved there on the service and in its row (unless its folder's
//      rename took it there), "renommé : {new relative path}" is logged, and the file is
//      converted or marked at its new name; when the service refuses the move, the item is
//      removed (finish_remote_delete) and the file, left as it is, is sent again from there.
//      A file removed while it was sent (no name left, nothing at its name) takes its item with
//      it: "supprimé pendant l'envoi : {relative path}" is logged and the item removed. A file
//      replaced at its new name since (a save through a temporary renamed over it) leaves that
//      name, whose content becomes the item's next version; a rename that beats the
//      conversion is followed again;
//   7. refusals of the commit:
//      - FILE_NOT_FOUND or FILE_CHANGED for a new version: the local version is kept aside
//        (renamed to its conflict name as a plain file, keep_aside.h: descriptors programs hold
//        keep writing into it) and "conflit : version locale de {relative path} gardée sous
//        {kept file's full path}" logged; the change feed is read (`poll_changes`), then the
//        row at the path gets its placeholder there;
//      - NAME_EXISTS for a new file: the file is renamed to its conflict name (numbered when
//        taken) and the change feed is read, which brings a new remote file in its place; one
//        the database knew already (its placeholder held back by the local file) is placed
//        then, at the row's own name;
//      - every other error, these codes in the other case included, is returned unchanged.
//
// Threads: the engine's thread, which the call blocks for the whole upload (the drive's chunk
// workers call the progress callback from their own threads). Each database step takes the
// provider's lock for itself only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/drive/progress_sink.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// The progress callback of one transfer: each call (done, total) stores both values in the
// transfer's entry (`update_transfer`). It shares `guard`: the transfer ends once this step and
// every copy of the callback have let it go. Any thread.
drive::ProgressSink transfer_progress_callback(std::shared_ptr<TransferGuard> guard,
                                               std::shared_ptr<SyncControl> control);

// Uploads the file at `absolute_path`, whose path below the root is `relative_path`, as a new
// file (`replaced_id` none) or as a new version of `replaced_id`. Errors: those of the steps
// above, unchanged (`TooLarge` and the service's codes readable by the caller).
[[nodiscard]] Result<void> upload_file(SyncProvider& provider,
                                       const std::filesystem::path& absolute_path,
                                       std::string_view relative_path,
                                       std::optional<std::string_view> replaced_id);

}  // namespace velto::sync
