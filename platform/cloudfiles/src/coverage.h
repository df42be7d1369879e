// Which byte ranges of a file have been written so far.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace velto::cloudfiles::detail {

class Coverage {
 public:
  // Adds [begin, end); overlapping and touching ranges merge.
  void add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin()) {
      auto before = std::prev(it);
      if (before->second >= begin) {
        begin = before->first;
        if (before->second > end) end = before->second;
        it = ranges_.erase(before);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
  }

  // True when [0, size) is covered entirely (always for size 0).
  [[nodiscard]] bool covers(std::uint64_t size) const {
    if (size == 0) return true;
    return !ranges_.empty() && ranges_.begin()->first == 0 && ranges_.begin()->second >= size;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end, disjoint, not touching
};

}  // namespace velto::cloudfiles::detail
