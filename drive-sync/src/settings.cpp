// The `settings` and `pending` tables.
#include <fmt/format.h>

#include <charconv>

#include "drive-core/sqlite/connection.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

constexpr std::string_view kCursorKey = "cursor";
constexpr std::string_view kDefaultRuleKey = "default_rule";

// One optional "+", then one or more digits and nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  // `from_chars` takes no plus sign, hence its removal. Only one goes: "++5" then fails the digit
  // test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "12a" ends early and is refused; a
  // value above 2^64 - 1 sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// No value means that the key has no row; an empty stored text is still a value.
Result<std::optional<std::string>> StateDb::get_setting(std::string_view key) {
  auto statement = VELTO_TRY(connection_->prepare("SELECT v FROM settings WHERE k = ?"));
  VELTO_TRY(statement.bind(1, key));
  if (!VELTO_TRY(statement.step())) return std::nullopt;
  return std::optional<std::string>(VELTO_TRY(statement.row().text(0)));
}

// The key is the primary key, so a second write replaces the value in place and one row per key
// remains.
Result<void> StateDb::write_setting(std::string_view key, std::string_view value) {
  return connection_->execute(
      "INSERT INTO settings (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v", key,
      value);
}

// Kept as decimal text, which holds the full unsigned range that a SQLite integer would not.
Result<void> StateDb::set_cursor(std::uint64_t cursor) {
  return write_setting(kCursorKey, fmt::format("{}", cursor));
}

// A cursor never stored and a text that is no cursor both give none; only a failed read is an
// error.
Result<std::optional<std::uint64_t>> StateDb::get_cursor() {
  const auto text = VELTO_TRY(get_setting(kCursorKey));
  if (!text) return std::nullopt;
  return parse_cursor(*text);
}

Result<void> StateDb::store_default_rule(Rule rule) {
  return write_setting(kDefaultRuleKey, rule_text(rule));
}

// Only "local" gives Local. A missing row, an unknown text and "excluded" all read as Cloud.
Result<Rule> StateDb::read_default_rule() {
  const auto text = VELTO_TRY(get_setting(kDefaultRuleKey));
  return text && rule_from_text(*text) == Rule::Local ? Rule::Local : Rule::Cloud;
}

// One row per item: queueing an id again replaces its folder flag and its time. `strftime` gives
// text, which the INTEGER column turns into a number.
Result<void> StateDb::queue_pending_delete(std::string_view id, bool is_folder) {
  return connection_->execute(
      "INSERT OR REPLACE INTO pending (item_id, op, is_folder, at) "
      "VALUES (?, 'delete', ?, strftime('%s','now'))",
      id, std::int64_t{is_folder ? 1 : 0});
}

// Oldest first, by whole seconds; entries queued within the same second have no set order among
// themselves.
Result<std::vector<PendingDelete>> StateDb::list_pending_deletes() {
  auto statement = VELTO_TRY(connection_->prepare(
      "SELECT item_id, is_folder FROM pending WHERE op = 'delete' ORDER BY at"));
  std::vector<PendingDelete> pending;
  while (VELTO_TRY(statement.step())) {
    const sqlite::Row row = statement.row();
    std::string item_id = VELTO_TRY(row.text(0));
    const std::int64_t is_folder = VELTO_TRY(row.integer(1));
    pending.push_back({std::move(item_id), is_folder != 0});
  }
  return pending;
}

// Removes the item's entry whatever its `op`; an id that is not queued deletes nothing and is no
// error.
Result<void> StateDb::remove_pending(std::string_view id) {
  return connection_->execute("DELETE FROM pending WHERE item_id = ?", id);
}

}  // namespace velto::state
