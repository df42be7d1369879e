/*
 * Lists one folder from the state database, without looking at the disk. The path is resolved to
 * an item, its children are read with their rules and availability, and the entries are sorted by
 * a key built beside them and then stripped of it. Any failing query fails the whole listing.
 */
#include "drive-fs/folder_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "drive-fs/sync_provider.h"
#include "drive-sync/state_db.h"
#include "lower_case.h"

namespace velto::sync {
namespace {

// The order of the tests matters: a folder without files gives 0 and 0, which would also pass the
// second. With 3 files, 0 local is `Cloud`, 1 is `Partial` and 3 is `Local`.
Availability availability_of(std::int64_t files, std::int64_t local) {
  if (local >= files) return Availability::Local;  // no file, or every one here
  if (local == 0) return Availability::Cloud;
  return Availability::Partial;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(state::StateDb& db, std::string_view relative_path) {
  const auto folder = VELTO_TRY(db.resolve_path(relative_path));
  if (!folder) return fail(fmt::format("{} inconnu", relative_path));
  const auto children = VELTO_TRY(db.list_children(folder->id));

  // Each entry with the key it is sorted by: folders first, then the lower-cased name.
  std::vector<std::pair<std::pair<bool, std::string>, FolderEntry>> listed;
  listed.reserve(children.size());
  for (const auto& child : children) {
    Availability availability = child.synced ? Availability::Local : Availability::Cloud;
    if (child.is_folder) {
      const state::SubtreeFiles files = VELTO_TRY(db.count_subtree_files(child.id));
      availability = availability_of(files.files, files.local);
    }
    const state::Rule effective = VELTO_TRY(db.effective_rule(child.id));
    // A negative size becomes 0; the cast alone would wrap it to a huge number.
    FolderEntry entry{.name = child.name,
                      .is_folder = child.is_folder,
                      .size = static_cast<std::uint64_t>(std::max<std::int64_t>(child.size, 0)),
                      .rule = child.rule,
                      .effective = effective,
                      .availability = availability};
    // False sorts before true, hence the negation that puts folders first.
    listed.emplace_back(std::pair(!child.is_folder, detail::lower_utf8(child.name)),
                        std::move(entry));
  }
  // Stable, so names that differ only in case keep the order the database gave them.
  std::ranges::stable_sort(
      listed, {}, [](const auto& item) -> const auto& { return item.first; });

  std::vector<FolderEntry> entries;
  entries.reserve(listed.size());
  for (auto& item : listed) entries.push_back(std::move(item.second));
  return entries;
}

Result<std::vector<FolderEntry>> list_folder_locked(SyncProvider& provider,
                                                    std::string_view relative_path) {
  return provider.with_db([&](state::StateDb& db) { return list_folder(db, relative_path); });
}

}  // namespace velto::sync
