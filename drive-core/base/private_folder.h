// Folders of this user's own for files no other local user may read, replace or take first:
// the single-instance socket, the upload copies, the browser's forwarding page.
//
//   runtime folder   $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's
//                    that no one else may write, else the cache folder
//   cache folder     $XDG_CACHE_HOME when it holds an absolute path, else .cache in the home
//                    folder ($HOME when absolute, else the password database's)
//
// Never the shared temporary folder: there another user can make the folder first under the
// name this user would take. Any thread; no lock; each call reads the environment afresh.
#pragma once

#include <filesystem>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto {

// The runtime folder and the cache folder above. Fails with "dossier personnel introuvable"
// when no home folder is known (and, for the runtime folder, no usable XDG_RUNTIME_DIR either).
[[nodiscard]] Result<std::filesystem::path> user_runtime_folder();
[[nodiscard]] Result<std::filesystem::path> user_cache_folder();

// `base`/`relative` made where missing, every folder made with mode 0700, and the last one
// checked: no symbolic link, a folder, owned by this user, mode 0700 (restricted to it when
// it is wider). Errors: "création du dossier {path} impossible : {cause}", "dossier {path}
// refusé : {why}".
[[nodiscard]] Result<std::filesystem::path> private_folder(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative);

}  // namespace velto
