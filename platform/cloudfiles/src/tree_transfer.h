// Moving a whole folder's entries from one folder into another, for a registration of an
// older layout, which kept the synchronised folder's entries in a store of the layer's data
// folder while mounted: at its next connect (or sign-out) they go back into the folder. And
// making a folder's entries plain at sign-out.
//
// Both folders are walked through descriptors, one per level, so trees deeper than a path can
// name are moved whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

// Names of the temporary files a copy between file systems writes before it renames them into
// place: this prefix and 16 lowercase hexadecimal digits. A regular file or symbolic link of
// exactly that form is a copy that did not finish. No entry of a user's takes such a name
// through the mount (it refuses them, see `is_copy_temporary_name`); any other name beginning
// with the prefix, and a folder of any name, is the user's and moves like any entry.
inline constexpr std::string_view kCopyPrefix = ".velto-copie-";

// Whether `name` has the exact form of a copy's temporary.
bool is_copy_temporary_name(std::string_view name);
// A new random name of that form: what the layer prepares an entry under in the folder it goes
// to, which programs cannot make or see taken through the mount, and which the next connect
// removes when a killed program left one.
std::string copy_temporary_name();

// Moves every entry of the folder `from` into the folder `into`. Folders of the same name are
// merged; where any other entry of `into` has the name, that entry goes to a free name first
// ("rapport (2).txt") and the moved one takes the name. Nothing is overwritten. A missing `from`
// has nothing to move.
//
// Entries keep the layer's attribute (their placeholder state); a dehydrated placeholder
// keeps only its size, as it had no content here. FIFOs and sockets are made anew where they
// cannot be renamed.
//
// Across file systems a file is copied, never reported moved unless copied whole: every read
// and write is checked, the size verified, the copy synced under a temporary name in the
// target folder and renamed into place; only then is the source removed. A copy that fails
// removes its temporary and leaves the source where it was. Temporaries left by an interrupted
// move (a killed program) are removed from both folders as they are walked, and their files
// moved again.
//
// Fails at the first entry that cannot be moved (entries moved stay moved), with
// "Copie de {path} : {cause}" when a copy failed, "Déplacement de {path} : {cause}" otherwise.
Result<void> move_entries(const std::filesystem::path& from, const std::filesystem::path& into);

// Moves what the older layout's `store` holds into the synchronised folder `root` (move_entries)
// and removes the store. Nothing to do when there is no store.
Result<void> move_back_legacy_store(const std::filesystem::path& store,
                                    const std::filesystem::path& root);

// Makes every entry below `folder` plain, removing the layer's attributes and the temporaries
// of interrupted copies; with `drop_dehydrated`, placeholder files whose content is not here
// are deleted, and so are the links of cloud-only files through `stand_in`
// (stand_in_files.h). Other symbolic links are left and not followed. Best effort: entries
// that cannot be changed are left as they are.
void make_plain(const std::filesystem::path& folder, bool drop_dehydrated,
                std::string_view stand_in = {});

// The names in the folder open as `folder_fd` (without "." and ".."), read through a
// description of their own; 0 or an errno.
int folder_names(int folder_fd, std::vector<std::string>* names);

// The first of "name (2)", "name (3)", ... (before the extension) not taken in the folder open
// as `folder_fd`.
std::string free_name(int folder_fd, const std::string& name);

// The name under which a program's entry `name` of the folder open as `folder_fd` is kept
// beside it: what `namer` gives (ConnectOptions::kept_copy_name) when it is a free name of
// this folder, else the first free number after it, or after `name` without `namer`.
std::string kept_copy_name(int folder_fd, const std::string& name,
                           const std::function<std::string(std::string_view)>& namer);

}  // namespace velto::cloudfiles::detail
