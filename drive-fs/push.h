// What was made on this computer, carried to the remote drive: one path at a time
// (`push_local_changes`, for every path whose watcher events have settled), or a whole folder
// (`push_local_tree`, the engine's first walk of the root and every folder just created
// remotely). Pushing creates remote folders and uploads files: it never deletes anything
// remotely, and moves and renames reach the service through the layer's callbacks, but for one
// kind: a placeholder found away from the place its row holds, while that place holds no entry
// of its identity, was moved where no callback saw it (while the client did not run), and the
// service follows it as it follows a rename (`follow_unseen_move`). Only folder placeholders
// and file placeholders that are not in sync are looked at so (a rename while the client does
// not run changes the change time, which the layer's start takes for a change). No rule is
// consulted.
//
// `push_local_changes`, first matching line wins ("done": success, nothing more to do):
//   outside the root, the root itself                           done
//   a name the relative form cannot carry (not UTF-8, or        done; "{path} : nom non pris en
//   holding "\"): it could not come back unchanged              charge" logged once per run
//   gone (or behind a symbolic link on the way)                  done
//   excluded (a component matches a pattern)                     done
//   a symbolic link: never pushed, never followed (it could     done; "{path} : lien symbolique
//   lead out of the root)                                        non synchronisé" once per run
//   folder placeholder whose identity has a row                  moved (above) when away from its
//                                                                row's place; walked
//   folder placeholder whose identity has no row (kept by a     `create_remote_folder`, marked in
//   remote deletion because it held local entries)              sync under that id, walked
//   plain folder                                                 `create_remote_folder`,
//                                                                converted, walked
//   plain file; the row at its path is a file of exactly its   converted under the row's id, no
//   name (byte for byte) whose remote file has the file's      upload; the file's pair recorded
//   size in its metadata and the file's bytes (an upload from  when the row's differs
//   here whose answer was lost, or a database made anew)
//   plain file, otherwise                                        `upload_file`, a new file
//   file placeholder in sync                                     done
//   file placeholder whose content is not here                  marked in sync
//   file placeholder whose row has the file's pair and whose     marked in sync (unless written
//   remote file has the file's bytes                             since it was looked at)
//   file placeholder, otherwise                                  `upload_file`, a new version of
//                                                                its identity
// A local name that differs from the row's only in letter case is uploaded as a new file (the
// service then refuses the taken name and the upload step renames the local file to its
// conflict name): two local names never carry one identity. A pair of size and second is no
// proof of the same bytes (a same-size rewrite within the second of the version sent has it
// too): where the pair matches, the remote file's bytes are compared before anything is taken
// for in sync.
//
// Threads: the engine's thread, one push at a time. Each database step takes the provider's
// lock for itself only, never across a request or an upload.
#pragma once

#include <filesystem>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// Reconciles one absolute path with the remote side, as the table above says. Errors: the file
// system's (with the system's text), the placeholder operations', the database's, the folder
// creation's and the upload's (`TooLarge` included), unchanged.
[[nodiscard]] Result<void> push_local_changes(SyncProvider& provider,
                                              const std::filesystem::path& path);

// Walks the folder at the absolute path `folder` with a stack of its own (no recursion), each
// folder's entries in the order the file system lists them, and pushes every entry before
// visiting its content, each folder once: a folder the walk creates remotely is converted and
// then visited by the walk itself, not by a walk of its own (so a file that fails inside it is
// tried, and logged, once per walk). Entries without a relative path (a name it cannot carry is
// logged once) or excluded are passed over with everything below them; symbolic links are never
// walked into; a folder that cannot be listed is passed over without a log line. A failed push is
// logged "{path} : {too_large_message}" for `TooLarge`, "{path} : {error chain}" otherwise, and
// the walk goes on. Nothing is retried here, but a failure other than `TooLarge` sends the path
// to the engine's inbox as a `LocalEvent` (unless a stop was asked for): pushed again once
// settled and then on the engine's retry schedule, like any path the watcher named, since no
// event may ever name it (what was made while the client did not run). Never fails.
void push_local_tree(SyncProvider& provider, const std::filesystem::path& folder);

}  // namespace velto::sync
