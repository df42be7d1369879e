// Reading an item record from a row of the `items` table.
#pragma once

#include "drive-core/base/error.h"
#include "drive-core/sqlite/statement.h"
#include "drive-sync/item_record.h"

namespace velto::state {

// Reads a row of the item select list "id, kind, parent_id, name, size, remote_ts, synced_size,
// synced_mtime, rule". Only the kind "folder" makes a folder; the local copy is there only when
// both of its columns are; a rule text that is not one of the three is no rule. A column of
// another storage type, or a text that is not UTF-8, fails with the binding's type error.
Result<ItemRecord> item_from_row(const sqlite::Row& row);

}  // namespace velto::state
