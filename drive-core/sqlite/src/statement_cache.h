// The connection's cache of compiled statements, keyed by SQL text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::sqlite {

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  // Removes the statement of `sql` from the cache and hands it over, when there is one.
  std::optional<Entry> take(std::string_view sql) {
    // Most recently used last: the hot statements are found first.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->sql == sql) {
        Entry entry = std::move(*it);
        entries_.erase(std::next(it).base());
        return entry;
      }
    }
    return std::nullopt;
  }

  // Puts a statement back as the most recently used one. When the cache is full the least
  // recently used statement is finalised; a second statement of the same SQL text (taken while
  // the first was out) replaces the older one.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (auto old = take(sql)) sqlite3_finalize(old->stmt);
    entries_.push_back({std::move(sql), stmt});
    if (entries_.size() > capacity_) {
      sqlite3_finalize(entries_.front().stmt);
      entries_.erase(entries_.begin());
    }
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  void clear() {
    for (Entry& entry : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
  }

 private:
  std::size_t capacity_;
  std::vector<Entry> entries_;  // least recently used first
};

}  // namespace velto::sqlite
