#include "drive-fs/restore_placeholders.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "drive-fs/local_changes.h"
#include "drive-fs/root_files.h"
#include "path_names.h"

namespace velto::sync {

Result<void> restore_missing_placeholders(SyncProvider& provider) {
  const auto root = VELTO_TRY(provider.get_root_item());
  if (!root) return {};
  const auto queued = VELTO_TRY(provider.list_pending_deletes());
  std::set<std::string, std::less<>> deleted;
  for (const auto& row : queued) deleted.insert(row.item_id);

  std::vector<std::pair<std::string, std::string>> folders{{root->id, ""}};  // id, relative path
  const std::stop_token stop = provider.stop_token();
  while (!folders.empty()) {
    if (stop.stop_requested()) return {};  // a stop never waits for the rest of a large tree
    const auto [id, path] = std::move(folders.back());
    folders.pop_back();
    const auto children = VELTO_TRY(provider.list_children(id));
    for (const auto& child : children) {
      if (deleted.contains(child.id)) continue;
      if (!detail::is_plain_name(child.name)) continue;  // a name no path can carry
      const std::string child_path = detail::child_path(path, child.name);
      const auto kind = child.is_folder ? state::ItemKind::Folder : state::ItemKind::File;
      Result<void> restored;
      if (auto type = entry_type(provider.root(), child_path); !type) {
        restored = fail(std::move(type).error());
      } else if (!*type) {
        restored = refresh_placeholder(provider, child.id, child_path, kind);
      } else if (child.is_folder && *type == EntryType::Folder) {
        folders.emplace_back(child.id, child_path);
      }
      if (!restored) {
        log_line(provider, fmt::format("{} : {}", child_path, restored.error().chain_text()));
      }
    }
  }
  return {};
}

}  // namespace velto::sync
