/*
 * Builds item records from the two places they come from: a stored row, read column by column, and
 * a remote folder or file, converted field by field. Only a record read from a row can carry a
 * local copy or a rule of its own.
 */
#include "drive-sync/item_record.h"

#include "item_row.h"

namespace velto::state {

// Columns are read by position, 0 to 8, so the select list and these indexes must change together.
// The first read that fails ends the function with its error, and no partly filled record gets
// out.
Result<ItemRecord> item_from_row(const sqlite::Row& row) {
  ItemRecord item;
  item.id = VELTO_TRY(row.text(0));
  item.is_folder = VELTO_TRY(row.text(1)) == "folder";
  item.parent_id = VELTO_TRY(row.optional_text(2));
  item.name = VELTO_TRY(row.text(3));
  item.size = VELTO_TRY(row.integer(4));
  item.remote_ts = VELTO_TRY(row.integer(5));
  const auto synced_size = VELTO_TRY(row.optional_integer(6));
  const auto synced_mtime = VELTO_TRY(row.optional_integer(7));
  if (synced_size && synced_mtime) item.synced = SyncedCopy{*synced_size, *synced_mtime};
  if (auto rule = VELTO_TRY(row.optional_text(8))) item.rule = rule_from_text(*rule);
  return item;
}

// Sizes and times above 2^63 - 1 do not occur; they would wrap as SQLite's integers do.
ItemRecord folder_to_item(const drive::RemoteFolder& folder) {
  return ItemRecord{.id = folder.id,
                    .is_folder = true,
                    .parent_id = folder.parent_id,
                    .name = folder.name,
                    .size = 0,
                    .remote_ts = static_cast<std::int64_t>(folder.created_at),
                    .synced = std::nullopt,
                    .rule = std::nullopt};
}

// A file's parent is its folder, so the parent is set here in every case and a file row does not
// match the search for the root, which looks for a NULL parent.
ItemRecord file_to_item(const drive::RemoteFile& file) {
  return ItemRecord{.id = file.id,
                    .is_folder = false,
                    .parent_id = file.folder_id,
                    .name = file.name,
                    .size = static_cast<std::int64_t>(file.size),
                    .remote_ts = static_cast<std::int64_t>(file.created_at),
                    .synced = std::nullopt,
                    .rule = std::nullopt};
}

}  // namespace velto::state
