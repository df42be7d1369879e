// The sealed records of a listing being read, kept in `staged_folders` and `staged_files` until
// the listing walks them.
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/transaction.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

constexpr const char* kStageFolder =
    "INSERT INTO staged_folders (folder_id, parent_id, wrapped_key, name_enc, created_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kStageFile =
    "INSERT INTO staged_files (file_id, folder_id, wrapped_fek, name_enc, size, chunk_count, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
#define VELTO_STAGED_FOLDER "SELECT pos, folder_id, parent_id, wrapped_key, name_enc, created_at "
constexpr const char* kStagedFolders =
    VELTO_STAGED_FOLDER "FROM staged_folders WHERE pos > ? ORDER BY pos LIMIT ?";
constexpr const char* kStagedChildren =
    VELTO_STAGED_FOLDER "FROM staged_folders WHERE parent_id = ? AND pos > ? ORDER BY pos LIMIT ?";
#undef VELTO_STAGED_FOLDER
constexpr const char* kStagedFiles =
    "SELECT pos, file_id, folder_id, wrapped_fek, name_enc, size, chunk_count, created_at "
    "FROM staged_files WHERE pos > ? ORDER BY pos LIMIT ?";

// The service's unsigned values are kept as SQLite's signed integers, bit for bit.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t unsigned_of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

std::int64_t row_limit(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

}  // namespace

Result<void> StateDb::clear_staged_listing() {
  return connection_->execute_batch("DELETE FROM staged_folders; DELETE FROM staged_files;");
}

Result<void> StateDb::stage_listing_page(const std::vector<SealedFolder>& folders,
                                         const std::vector<SealedFile>& files) {
  auto transaction = VELTO_TRY(sqlite::Transaction::begin(*connection_));
  if (!folders.empty()) {
    auto insert = VELTO_TRY(connection_->prepare_cached(kStageFolder));
    for (const SealedFolder& f : folders) {
      VELTO_TRY(insert.bind_all(f.folder_id, f.parent_id, f.wrapped_key, f.name_enc,
                                stored(f.created_at)));
      VELTO_TRY(insert.run());
      insert.reset();
    }
  }
  if (!files.empty()) {
    auto insert = VELTO_TRY(connection_->prepare_cached(kStageFile));
    for (const SealedFile& f : files) {
      VELTO_TRY(insert.bind_all(f.file_id, f.folder_id, f.wrapped_fek, f.name_enc, stored(f.size),
                                static_cast<std::int64_t>(f.chunk_count), stored(f.created_at)));
      VELTO_TRY(insert.run());
      insert.reset();
    }
  }
  return transaction.commit();
}

Result<std::vector<Staged<SealedFolder>>> StateDb::staged_folders(
    std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) {
  auto statement =
      VELTO_TRY(connection_->prepare_cached(parent ? kStagedChildren : kStagedFolders));
  if (parent) {
    VELTO_TRY(statement.bind_all(*parent, after, row_limit(limit)));
  } else {
    VELTO_TRY(statement.bind_all(after, row_limit(limit)));
  }
  std::vector<Staged<SealedFolder>> out;
  while (VELTO_TRY(statement.step())) {
    const sqlite::Row row = statement.row();
    Staged<SealedFolder>& staged = out.emplace_back();
    staged.position = VELTO_TRY(row.integer(0));
    staged.record.folder_id = VELTO_TRY(row.text(1));
    staged.record.parent_id = VELTO_TRY(row.optional_text(2));
    staged.record.wrapped_key = VELTO_TRY(row.text(3));
    staged.record.name_enc = VELTO_TRY(row.optional_text(4));
    staged.record.created_at = unsigned_of(VELTO_TRY(row.integer(5)));
  }
  return out;
}

Result<std::vector<Staged<SealedFile>>> StateDb::staged_files(std::int64_t after,
                                                              std::size_t limit) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kStagedFiles));
  VELTO_TRY(statement.bind_all(after, row_limit(limit)));
  std::vector<Staged<SealedFile>> out;
  while (VELTO_TRY(statement.step())) {
    const sqlite::Row row = statement.row();
    Staged<SealedFile>& staged = out.emplace_back();
    staged.position = VELTO_TRY(row.integer(0));
    staged.record.file_id = VELTO_TRY(row.text(1));
    staged.record.folder_id = VELTO_TRY(row.text(2));
    staged.record.wrapped_fek = VELTO_TRY(row.text(3));
    staged.record.name_enc = VELTO_TRY(row.text(4));
    staged.record.size = unsigned_of(VELTO_TRY(row.integer(5)));
    staged.record.chunk_count = static_cast<std::uint32_t>(VELTO_TRY(row.integer(6)));
    staged.record.created_at = unsigned_of(VELTO_TRY(row.integer(7)));
  }
  return out;
}

}  // namespace velto::state
