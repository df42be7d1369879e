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

  // True when [begin, end) is covered entirely (always when it is empty).
  [[nodiscard]] bool covers(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second >= end;  // ranges never touch: one of them holds it all
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end, disjoint, not touching
};

}  // namespace velto::cloudfiles::detail
