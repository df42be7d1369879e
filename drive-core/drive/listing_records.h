// Where a full listing keeps the sealed records of its pages until it walks them. The listing
// hands each page over as soon as it has read it and then holds no record of its own, so that
// what it needs in memory is one page, not the tree; the walk reads the records back a batch at
// a time. The state database keeps them in tables of their own; `MemoryListingRecords` keeps them
// in memory, for callers that hold the whole tree anyway; `SpillingListingRecords` keeps them in
// memory up to a budget and moves them all to another store past it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/api/wire_records.h"
#include "drive-core/base/error.h"

namespace velto::drive {

// A record and its place in the listing: positions grow in the order the pages gave them, each
// kind on its own (positions start above 0).
template <class Record>
struct Listed {
  std::int64_t position = 0;
  Record record;
};

class ListingRecords {
 public:
  virtual ~ListingRecords() = default;

  // Drops every record, those an earlier listing left included.
  [[nodiscard]] virtual Result<void> clear() = 0;
  // Keeps one page's records after those of the pages before.
  [[nodiscard]] virtual Result<void> add_page(const std::vector<api::FolderJson>& folders,
                                              const std::vector<api::FileJson>& files) = 0;
  // Up to `limit` folders after position `after`, in listing order: all of them, or with
  // `parent` only those whose parent_id it is.
  [[nodiscard]] virtual Result<std::vector<Listed<api::FolderJson>>> folders(
      std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) = 0;
  // Up to `limit` files after position `after`, in listing order.
  [[nodiscard]] virtual Result<std::vector<Listed<api::FileJson>>> files(std::int64_t after,
                                                                         std::size_t limit) = 0;
};

class MemoryListingRecords final : public ListingRecords {
 public:
  Result<void> clear() override;
  Result<void> add_page(const std::vector<api::FolderJson>& folders,
                        const std::vector<api::FileJson>& files) override;
  Result<std::vector<Listed<api::FolderJson>>> folders(std::optional<std::string_view> parent,
                                                       std::int64_t after,
                                                       std::size_t limit) override;
  Result<std::vector<Listed<api::FileJson>>> files(std::int64_t after, std::size_t limit) override;

 private:
  std::vector<api::FolderJson> folders_;  // position i + 1 at index i
  std::vector<api::FileJson> files_;
  // parent_id -> positions of its folders, in order
  std::map<std::string, std::vector<std::int64_t>, std::less<>> children_;
};

// Sealed records a listing keeps in memory by default before they go to the database (about
// 400 bytes a file): a tree of up to about 120,000 entries is walked from memory, as fast as
// before; a larger one costs the database's writes and reads, and no more memory.
inline constexpr std::size_t kListingMemoryBudget = 48u << 20;

// Records in memory while their estimated size stays within `budget` bytes; the page that would
// pass it moves them all, in order, to `backing`, and every later page goes there too. Reads go
// to wherever the records are; `clear` clears both. `backing` must outlive this store.
class SpillingListingRecords final : public ListingRecords {
 public:
  SpillingListingRecords(ListingRecords& backing, std::size_t budget)
      : backing_(backing), budget_(budget) {}

  Result<void> clear() override;
  Result<void> add_page(const std::vector<api::FolderJson>& folders,
                        const std::vector<api::FileJson>& files) override;
  Result<std::vector<Listed<api::FolderJson>>> folders(std::optional<std::string_view> parent,
                                                       std::int64_t after,
                                                       std::size_t limit) override;
  Result<std::vector<Listed<api::FileJson>>> files(std::int64_t after, std::size_t limit) override;

  // Whether the records went to `backing`.
  [[nodiscard]] bool spilled() const { return spilled_; }

 private:
  ListingRecords& backing_;
  std::size_t budget_;
  MemoryListingRecords memory_;
  std::size_t held_ = 0;  // estimated bytes in `memory_`
  bool spilled_ = false;
};

}  // namespace velto::drive
