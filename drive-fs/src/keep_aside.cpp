#include "keep_aside.h"

#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "path_names.h"

namespace velto::sync::detail {
namespace fs = std::filesystem;

Result<fs::path> keep_aside(SyncProvider& provider, std::string_view relative_path) {
  const fs::path absolute = VELTO_TRY(absolute_path(provider.root(), relative_path));
  // Plain first: renaming a plain file asks nothing of the provider, and the kept file is never
  // taken for the item it came from.
  VELTO_TRY(revert_placeholder(absolute));
  const auto [folder, name] = split_last(relative_path);
  return move_to_conflict_name(provider.root(), folder, name);
}

Result<std::optional<fs::path>> remove_or_keep_aside(SyncProvider& provider,
                                                     std::string_view relative_path) {
  const fs::path absolute = VELTO_TRY(absolute_path(provider.root(), relative_path));
  if (VELTO_TRY(remove_unless_edited(absolute))) return std::nullopt;
  return keep_aside(provider, relative_path);
}

}  // namespace velto::sync::detail
