#include "drive-fs/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "drive-fs/hydration.h"
#include "drive-fs/local_changes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "path_names.h"

namespace velto::sync {
namespace fs = std::filesystem;
using detail::child_path;
using detail::is_plain_name;
using state::Rule;

namespace {

constexpr std::string_view kItemGone = "élément disparu";

using IdSet = std::set<std::string, std::less<>>;

void report_kept(SyncProvider& provider, std::string_view relative_path) {
  log_line(provider, fmt::format("conservé sur cet ordinateur : {}", relative_path));
}

// A placeholder of the excluded subtree: its removal goes through the ignore set, unsent.
bool of_subtree(const std::optional<PlaceholderInfo>& info, const IdSet& subtree) {
  return info && info->item_id && subtree.contains(*info->item_id);
}

// Removes what the drive holds at `relative_path`: the subtree's in-sync placeholder files and
// then its placeholder folders left empty. Everything else stays and is reported. True when the
// entry went (or nothing was there).
Result<bool> remove_drive_copy(SyncProvider& provider, const std::string& relative_path,
                               const IdSet& subtree) {
  const fs::path& root = provider.root();
  const auto type = VELTO_TRY(entry_type(root, relative_path));
  if (!type) return true;
  if (type != EntryType::File && type != EntryType::Folder) {
    report_kept(provider, relative_path);  // a link or a special file: the user's own
    return false;
  }
  const fs::path absolute = VELTO_TRY(absolute_path(root, relative_path));
  const auto info = VELTO_TRY(sync::placeholder_info(absolute));
  if (type == EntryType::File) {
    // Checked and removed in one step of the layer: a write cannot slip in between.
    if (of_subtree(info, subtree) && VELTO_TRY(sync::remove_unless_edited(absolute))) return true;
    // Never sent: a plain file, edits of a placeholder, or a file a program is writing.
    report_kept(provider, relative_path);
    return false;
  }

  auto entries = VELTO_TRY(list_folder(root, relative_path));
  std::ranges::sort(entries, {}, &DiskEntry::name);  // lines in a stable order
  bool holds_kept = false;
  for (const auto& entry : entries) {
    const std::string child = child_path(relative_path, entry.name);
    if (!is_plain_name(entry.name)) {
      report_kept(provider, child);  // a name the drive cannot hold
      holds_kept = true;
    } else if (!VELTO_TRY(remove_drive_copy(provider, child, subtree))) {
      holds_kept = true;
    }
  }
  if (holds_kept) return false;  // its kept entries have their lines
  if (of_subtree(info, subtree)) {
    const bool removed = VELTO_TRY(remove_folder_if_empty(root, relative_path));
    if (removed) return true;
  }
  report_kept(provider, relative_path);  // a plain folder, even empty, is the user's own
  return false;
}

Result<void> exclude(SyncProvider& provider, std::string_view id,
                     const std::string& relative_path) {
  if (!VELTO_TRY(entry_type(provider.root(), relative_path))) return {};
  const std::vector<std::string> ids = VELTO_TRY(collect_subtree(provider, id));
  const IdSet subtree(ids.begin(), ids.end());
  provider.ignore_items(ids);
  auto removed = remove_drive_copy(provider, relative_path, subtree);
  // Whatever happened: later removals of these items are the user's again.
  provider.stop_ignoring(ids);
  if (!removed) return fail(std::move(removed).error());
  return {};
}

// `apply_rule` of a row already read whose effective rule is known.
Result<void> apply_to_row(SyncProvider& provider, const state::ItemRecord& row,
                          const std::string& relative_path, Rule rule) {
  if (rule == Rule::Excluded) return exclude(provider, row.id, relative_path);
  const fs::path& root = provider.root();
  const auto type = VELTO_TRY(entry_type(root, relative_path));
  const state::ItemKind kind = row.is_folder ? state::ItemKind::Folder : state::ItemKind::File;
  if (!type) {
    // The rows were read before: a rename here since then moved the item away from this path,
    // and a placeholder made at it would be a second file of the item.
    const auto now = VELTO_TRY(
        provider.with_db([&](state::StateDb& db) { return db.item_relative_path(row.id); }));
    if (now != relative_path) return {};
    return refresh_placeholder(provider, row.id, relative_path, kind);
  }
  // Another kind of entry, or a link, is not the item's own.
  if (type != (row.is_folder ? EntryType::Folder : EntryType::File)) return {};

  const fs::path absolute = VELTO_TRY(absolute_path(root, relative_path));
  if (rule == Rule::Local) {
    VELTO_TRY(sync::set_pin_state(absolute, cloudfiles::PinState::Pinned));
    if (!row.is_folder) spawn_hydration(provider, absolute);
  } else {
    VELTO_TRY(sync::set_pin_state(absolute, cloudfiles::PinState::Unpinned));
    if (!row.is_folder) {
      const auto info = VELTO_TRY(sync::placeholder_info(absolute));
      // A file edited here (not in sync) or never made a placeholder keeps its content.
      if (info && info->in_sync) {
        VELTO_TRY(sync::dehydrate_placeholder(absolute));
        VELTO_TRY(provider.clear_synced(row.id));
      }
    }
  }
  if (!row.is_folder) return {};

  const auto children = VELTO_TRY(provider.list_children(row.id));
  for (const auto& child : children) {
    if (!is_plain_name(child.name)) continue;  // a name no path can carry is not here
    const std::string child_relative = child_path(relative_path, child.name);
    // A file keeps its own rule as it is, when it is here. Gone, an exclusion above it took it
    // (the folder stayed for what exists only here): its own rule brings it back.
    if (child.rule && !child.is_folder && VELTO_TRY(entry_type(root, child_relative))) continue;
    VELTO_TRY(apply_to_row(provider, child, child_relative, child.rule.value_or(rule)));
  }
  return {};
}

}  // namespace

Result<void> apply_rule(SyncProvider& provider, std::string_view id,
                        std::string_view relative_path) {
  const auto row = VELTO_TRY(provider.get_item(id));
  if (!row) return fail(std::string(kItemGone));
  const Rule rule = VELTO_TRY(provider.effective_rule(id));
  return apply_to_row(provider, *row, std::string(relative_path), rule);
}

}  // namespace velto::sync
