// Where a full listing keeps the sealed records of its pages until it walks them. The listing
// hands each page over as soon as it has read it and then holds no record of its own, so that
// what it needs in memory is one page, not the tree; the walk reads the records back a batch at
// a time. The state database keeps them in a table of its own; `MemoryListingRecords` keeps them
// in memory, for callers that hold the whole tree anyway.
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

}  // namespace velto::drive
