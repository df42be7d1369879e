// The sealed records of a listing being read, kept in `staged_folders` and `staged_files` until
// the listing walks them.
#include <cstring>

#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/transaction.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

// `pos` is left out: as the INTEGER PRIMARY KEY it is filled in by SQLite, 1 in an empty table and
// otherwise one more than the largest, so it follows the order of insertion.
constexpr const char* kStageFolder =
    "INSERT INTO staged_folders (folder_id, parent_id, wrapped_key, name_enc, created_at) "
    "VALUES (?, ?, ?, ?, ?)";
// A page's files go in one row: its rowid is the position of its last file, so the rows from a
// position on are a range of rowids.
constexpr const char* kStageFiles =
    "INSERT INTO staged_files (last, count, records) VALUES (?, ?, ?)";
// MAX over an empty table is NULL; the 0 in its place makes a first page of 3 files end at
// position 3.
constexpr const char* kLastStagedFile = "SELECT COALESCE(MAX(last), 0) FROM staged_files";
#define VELTO_STAGED_FOLDER "SELECT pos, folder_id, parent_id, wrapped_key, name_enc, created_at "
constexpr const char* kStagedFolders =
    VELTO_STAGED_FOLDER "FROM staged_folders WHERE pos > ? ORDER BY pos LIMIT ?";
// The index on (parent_id, pos) serves both the filter and the order. A NULL parent never equals
// the bound value, so folders without a parent come only from the statement above.
constexpr const char* kStagedChildren =
    VELTO_STAGED_FOLDER "FROM staged_folders WHERE parent_id = ? AND pos > ? ORDER BY pos LIMIT ?";
#undef VELTO_STAGED_FOLDER
// No LIMIT here, since a row is a whole page: the reader counts files and stops stepping by
// itself.
constexpr const char* kStagedFiles =
    "SELECT last, count, records FROM staged_files WHERE last > ? ORDER BY last";

constexpr std::string_view kDamagedPage = "Page d'arborescence gardée illisible";

// The service's unsigned values are kept as SQLite's signed integers, bit for bit.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// Undoes `stored`: 2^64 - 1 is kept as -1 and comes back as 2^64 - 1.
std::uint64_t unsigned_of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// The cap matters because SQLite takes a negative LIMIT as no limit, which a larger value would
// turn into when cast.
std::int64_t row_limit(std::size_t limit) {
  return static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
}

// The files of a page, one after the other: each text as its length (4 bytes) and its bytes,
// each number in 8 bytes (4 for the chunk count), in the machine's byte order.
void put_number(Bytes& out, std::uint64_t value, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + size);
}
void put_text(Bytes& out, std::string_view text) {
  put_number(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
}

// Nothing marks where a file begins or how many there are: the `count` column tells that, and
// `Unpacker::file` must read the same fields in the same order and widths.
Bytes pack_files(const std::vector<SealedFile>& files) {
  Bytes out;
  for (const SealedFile& f : files) {
    put_text(out, f.file_id);
    put_text(out, f.folder_id);
    put_text(out, f.wrapped_fek);
    put_text(out, f.name_enc);
    put_number(out, f.size, 8);
    put_number(out, f.chunk_count, 4);
    put_number(out, f.created_at, 8);
  }
  return out;
}

// Reads what pack_files wrote; the database is ours, but a damaged row fails the listing rather
// than being read past its end.
class Unpacker {
 public:
  explicit Unpacker(ByteView bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }
  Result<std::uint64_t> number(std::size_t size) {
    // `at_` never passes the end, so this subtraction cannot wrap, while `at_ + size` could with a
    // large size.
    if (bytes_.size() - at_ < size) return damaged();
    // Starting from zero keeps the upper bytes clear when only 4 are copied in.
    std::uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + at_, size);
    at_ += size;
    return value;
  }
  Result<std::string> text() {
    const std::uint64_t size = VELTO_TRY(number(4));
    if (bytes_.size() - at_ < size) return damaged();
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return out;
  }
  Result<SealedFile> file() {
    SealedFile f;
    f.file_id = VELTO_TRY(text());
    f.folder_id = VELTO_TRY(text());
    f.wrapped_fek = VELTO_TRY(text());
    f.name_enc = VELTO_TRY(text());
    f.size = VELTO_TRY(number(8));
    f.chunk_count = static_cast<std::uint32_t>(VELTO_TRY(number(4)));
    f.created_at = VELTO_TRY(number(8));
    return f;
  }

 private:
  static std::unexpected<Error> damaged() { return fail(std::string(kDamagedPage)); }
  ByteView bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// Emptying both tables also makes the positions start from 1 again.
Result<void> StateDb::clear_staged_listing() {
  return connection_->execute_batch("DELETE FROM staged_folders; DELETE FROM staged_files;");
}

// One transaction covers the page's folders and files, so both are committed together or, when a
// step fails, neither is.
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
  // A page without files must not add a row: its `last` would equal that of the row before, which
  // the primary key refuses.
  if (!files.empty()) {
    auto last = VELTO_TRY(connection_->prepare_cached(kLastStagedFile));
    VELTO_TRY(last.step());  // an aggregate always gives one row
    const std::int64_t before = VELTO_TRY(last.row().integer(0));
    // Ends the read of `staged_files` before the insert into the same table.
    last.reset();
    auto insert = VELTO_TRY(connection_->prepare_cached(kStageFiles));
    const Bytes records = pack_files(files);
    // With 100 files stored before and 50 in this page, the row gets last 150 and count 50, and so
    // holds positions 101 to 150.
    VELTO_TRY(insert.bind_all(before + static_cast<std::int64_t>(files.size()),
                              static_cast<std::int64_t>(files.size()), ByteView(records)));
    VELTO_TRY(insert.run());
  }
  return transaction.commit();
}

// Gives the folders placed after `after`, at most `limit`: those of the whole listing, or the
// direct children of `parent` when one is given. Start with 0, then pass the last position
// received; an empty result for a non-zero limit means the end.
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

// Pages through the files as `staged_folders` does through the folders, but `after` and `limit`
// may fall in the middle of a stored row.
Result<std::vector<Staged<SealedFile>>> StateDb::staged_files(std::int64_t after,
                                                              std::size_t limit) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kStagedFiles));
  VELTO_TRY(statement.bind_all(after));
  std::vector<Staged<SealedFile>> out;
  // The limit is tested before the step, so no further row is fetched once enough files are found.
  while (out.size() < limit && VELTO_TRY(statement.step())) {
    const sqlite::Row row = statement.row();
    const std::int64_t last = VELTO_TRY(row.integer(0));
    const std::int64_t count = VELTO_TRY(row.integer(1));
    const Bytes records = VELTO_TRY(row.blob(2));
    Unpacker unpacker(records);
    // Records have no offsets, so each one is unpacked even when it is not wanted. For a row with
    // last 150 and count 50, after 120 and limit 10 give 121 to 130; the next call, after 130,
    // unpacks the same row again.
    for (std::int64_t position = last - count + 1; position <= last; ++position) {
      SealedFile file = VELTO_TRY(unpacker.file());
      if (position > after && out.size() < limit) out.push_back({position, std::move(file)});
    }
    // Bytes left over mean that the count and the records disagree; too few bytes have already
    // failed in the unpacker.
    if (!unpacker.done()) return fail(std::string(kDamagedPage));
  }
  // The loop may have stopped at the limit with the statement still on a row; the reset ends that
  // read.
  statement.reset();
  return out;
}

}  // namespace velto::state
