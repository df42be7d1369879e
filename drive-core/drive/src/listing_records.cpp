/*
 * Keeps the raw folder and file records of a tree listing so they can be read back in batches, in
 * the order they were added. The memory store numbers records from 1, and a reader passes the last
 * position it got to receive what follows. The spilling store starts in memory and, at the first
 * page that would pass its budget, copies everything to a backing store, which then serves all
 * calls until clear().
 */
#include "drive-core/drive/listing_records.h"

#include <algorithm>

namespace velto::drive {

Result<void> MemoryListingRecords::clear() {
  folders_.clear();
  files_.clear();
  children_.clear();
  return {};
}

Result<void> MemoryListingRecords::add_page(const std::vector<api::FolderJson>& folders,
                                            const std::vector<api::FileJson>& files) {
  for (const api::FolderJson& folder : folders) {
    folders_.push_back(folder);
    // The size after the push is the new folder's position, counted from 1. Appending keeps each
    // child list ascending, which the binary search in folders() relies on.
    children_[folder.parent_id.value_or("")].push_back(static_cast<std::int64_t>(folders_.size()));
  }
  files_.insert(files_.end(), files.begin(), files.end());
  return {};
}

// Without a parent this pages through all folders, otherwise through the direct children of that
// one. Positions are global in both cases, so a child list may have gaps.
Result<std::vector<Listed<api::FolderJson>>> MemoryListingRecords::folders(
    std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) {
  std::vector<Listed<api::FolderJson>> out;
  auto take = [&](std::int64_t position) {
    out.push_back({position, folders_[static_cast<std::size_t>(position - 1)]});
  };
  if (!parent) {
    // The position in after is excluded: with 5 folders, after 2 and limit 2 give positions 3 and
    // 4. A negative value counts as 0, the start.
    for (auto p = std::max<std::int64_t>(after, 0) + 1;
         p <= static_cast<std::int64_t>(folders_.size()) && out.size() < limit; ++p) {
      take(p);
    }
    return out;
  }
  auto found = children_.find(*parent);
  if (found == children_.end()) return out;
  const std::vector<std::int64_t>& positions = found->second;
  // Finds the first child past the cursor: for children at 2, 5 and 9, after 5 starts at 9.
  for (auto it = std::upper_bound(positions.begin(), positions.end(), after);
       it != positions.end() && out.size() < limit; ++it) {
    // A folder without parent is under none, not under the empty id.
    if (folders_[static_cast<std::size_t>(*it - 1)].parent_id) take(*it);
  }
  return out;
}

Result<std::vector<Listed<api::FileJson>>> MemoryListingRecords::files(std::int64_t after,
                                                                       std::size_t limit) {
  std::vector<Listed<api::FileJson>> out;
  for (auto p = std::max<std::int64_t>(after, 0) + 1;
       p <= static_cast<std::int64_t>(files_.size()) && out.size() < limit; ++p) {
    out.push_back({p, files_[static_cast<std::size_t>(p - 1)]});
  }
  return out;
}

namespace {

// What a record takes in memory, about: the record, its texts and the index entry.
std::size_t estimated_bytes(const api::FolderJson& f) {
  return sizeof(f) + 2 * sizeof(std::int64_t) + f.folder_id.size() +
         f.parent_id.value_or("").size() + f.wrapped_key.size() + f.name_enc.value_or("").size();
}
// No index term here, because files are not indexed by folder.
std::size_t estimated_bytes(const api::FileJson& f) {
  return sizeof(f) + f.file_id.size() + f.folder_id.size() + f.wrapped_fek.size() +
         f.name_enc.size();
}

}  // namespace

Result<void> SpillingListingRecords::clear() {
  VELTO_TRY(memory_.clear());
  held_ = 0;
  spilled_ = false;
  // Also what a listing that never ended (a killed program) left there.
  return backing_.clear();
}

// A page goes whole to one store. One that lands exactly on the budget still stays in memory.
Result<void> SpillingListingRecords::add_page(const std::vector<api::FolderJson>& folders,
                                              const std::vector<api::FileJson>& files) {
  if (spilled_) return backing_.add_page(folders, files);
  std::size_t page = 0;
  for (const auto& f : folders) page += estimated_bytes(f);
  for (const auto& f : files) page += estimated_bytes(f);
  if (held_ + page <= budget_) {
    held_ += page;
    return memory_.add_page(folders, files);
  }
  // Past the budget: what memory holds goes first, a batch at a time, then this page.
  VELTO_TRY(backing_.clear());
  // Set before the copy, so if a batch fails, later calls already go to the backing store.
  spilled_ = true;
  constexpr std::size_t kBatch = 1000;
  // Ends on an empty batch: 2500 folders go over as 1000, 1000 and 500, then one more read finds
  // none.
  for (std::int64_t after = 0;;) {
    auto batch = VELTO_TRY(memory_.folders(std::nullopt, after, kBatch));
    if (batch.empty()) break;
    std::vector<api::FolderJson> records;
    // The batch holds copies, so moving the records out leaves memory_ intact, and each position
    // stays readable for the cursor below.
    for (auto& listed : batch) records.push_back(std::move(listed.record));
    VELTO_TRY(backing_.add_page(records, {}));
    after = batch.back().position;
  }
  for (std::int64_t after = 0;;) {
    auto batch = VELTO_TRY(memory_.files(after, kBatch));
    if (batch.empty()) break;
    std::vector<api::FileJson> records;
    for (auto& listed : batch) records.push_back(std::move(listed.record));
    VELTO_TRY(backing_.add_page({}, records));
    after = batch.back().position;
  }
  VELTO_TRY(memory_.clear());
  held_ = 0;
  return backing_.add_page(folders, files);
}

// Positions belong to whichever store answers, so add every page before reading: an add_page
// between two batches could switch stores under the reader. read_tree keeps to that order.
Result<std::vector<Listed<api::FolderJson>>> SpillingListingRecords::folders(
    std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) {
  return spilled_ ? backing_.folders(parent, after, limit) : memory_.folders(parent, after, limit);
}

Result<std::vector<Listed<api::FileJson>>> SpillingListingRecords::files(std::int64_t after,
                                                                         std::size_t limit) {
  return spilled_ ? backing_.files(after, limit) : memory_.files(after, limit);
}

}  // namespace velto::drive
