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
    children_[folder.parent_id.value_or("")].push_back(static_cast<std::int64_t>(folders_.size()));
  }
  files_.insert(files_.end(), files.begin(), files.end());
  return {};
}

Result<std::vector<Listed<api::FolderJson>>> MemoryListingRecords::folders(
    std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) {
  std::vector<Listed<api::FolderJson>> out;
  auto take = [&](std::int64_t position) {
    out.push_back({position, folders_[static_cast<std::size_t>(position - 1)]});
  };
  if (!parent) {
    for (auto p = std::max<std::int64_t>(after, 0) + 1;
         p <= static_cast<std::int64_t>(folders_.size()) && out.size() < limit; ++p) {
      take(p);
    }
    return out;
  }
  auto found = children_.find(*parent);
  if (found == children_.end()) return out;
  const std::vector<std::int64_t>& positions = found->second;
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

}  // namespace velto::drive
