#include "drive-fs/restore_placeholders.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "drive-fs/local_changes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "path_names.h"

namespace velto::sync {
namespace fs = std::filesystem;

namespace {

// The step a committed batch owes the file placeholder at `relative_path`, if it is one the
// batch left (in sync, so nobody changed it since: a file moved by a program while nothing was
// mounted is not in sync, and the start's walk followed it):
//   its row elsewhere, nothing there          moved there
//   no row, a row of another file at its path  that file's placeholder (a new version)
//   no row, none at its path                   removed as a remote deletion removes it
Result<void> settle_file(SyncProvider& provider, const std::string& relative_path) {
  const fs::path absolute = VELTO_TRY(absolute_path(provider.root(), relative_path));
  const auto info = VELTO_TRY(placeholder_info(absolute));
  if (!info || !info->in_sync || !info->item_id) return {};
  const std::string& id = *info->item_id;
  if (VELTO_TRY(provider.get_item(id))) {
    const auto known =
        VELTO_TRY(provider.with_db([&](state::StateDb& db) { return db.item_relative_path(id); }));
    if (!known || same_path(*known, relative_path)) return {};
    if (VELTO_TRY(entry_type(provider.root(), *known))) return {};
    return apply_local_change(
        provider,
        state::Moved{.id = id, .kind = state::ItemKind::File, .from = relative_path, .to = *known});
  }
  // An item the engine is removing itself (an exclusion) is its own.
  if (provider.is_ignored(id)) return {};
  const auto there = VELTO_TRY(provider.resolve_path(relative_path));
  if (there && !there->is_folder && there->name == detail::split_last(relative_path).second) {
    return apply_local_change(
        provider, state::ContentChanged{.id = there->id, .old_id = id, .path = relative_path});
  }
  return apply_local_change(provider,
                            state::Deleted{.kind = state::ItemKind::File, .path = relative_path});
}

// Walks the root for file placeholders a committed batch left behind.
void settle_left_placeholders(SyncProvider& provider) {
  const std::stop_token stop = provider.stop_token();
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    if (stop.stop_requested()) return;
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto entries = list_folder(provider.root(), folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (!detail::is_plain_name(entry.name)) continue;  // a name no path can carry
      const std::string child = detail::child_path(folder, entry.name);
      if (entry.type == EntryType::Folder) {
        folders.push_back(child);
      } else if (entry.type == EntryType::File) {
        if (auto settled = settle_file(provider, child); !settled) {
          log_line(provider, fmt::format("{} : {}", child, settled.error().chain_text()));
        }
      }
    }
  }
}

}  // namespace

Result<void> restore_missing_placeholders(SyncProvider& provider) {
  const auto root = VELTO_TRY(provider.get_root_item());
  if (!root) return {};
  settle_left_placeholders(provider);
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
