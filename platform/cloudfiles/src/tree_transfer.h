// Moving a whole folder's entries between the synchronised folder and the backing store:
// imports at connect (what users put into the folder while nothing was connected), exports at
// unregistration (what goes back to the user as plain files).
#pragma once

#include <filesystem>
#include <string>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

// Moves every entry of the folder `from` into the folder `into`. Folders of the same name are
// merged; any other entry whose name is taken is moved under a free name ("rapport (2).txt").
// Moves across file systems copy, then delete. Nothing is overwritten. A missing `from` has
// nothing to move. Fails with
// "Déplacement de {} : {}" at the first entry that cannot be moved (entries moved stay moved).
Result<void> move_entries(const std::filesystem::path& from, const std::filesystem::path& into);

// Makes every entry below `folder` plain, removing the layer's attributes; with
// `drop_dehydrated`, placeholder files whose content is not here are deleted. Symbolic links
// are not followed. Best effort: entries that cannot be changed are left as they are.
void make_plain(const std::filesystem::path& folder, bool drop_dehydrated);

// The first of "name (2)", "name (3)", ... (before the extension) not taken in `folder`.
std::string free_name(const std::filesystem::path& folder, const std::string& name);

}  // namespace velto::cloudfiles::detail
