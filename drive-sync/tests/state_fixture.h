// A state database in a fresh temporary folder, with a second plain connection to the same
// file for setting up rows that the public operations would never write.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/sqlite_error.h"
#include "drive-core/sqlite/testing/sqlite_code.h"
#include "drive-sync/state_db.h"

namespace velto::state {

inline std::ostream& operator<<(std::ostream& os, ItemKind kind) {
  return os << (kind == ItemKind::Folder ? "Folder" : "File");
}
inline void PrintTo(const Created& c, std::ostream* os) {
  *os << "Created{" << c.id << ", " << c.kind << ", \"" << c.path << "\"}";
}
inline void PrintTo(const Moved& c, std::ostream* os) {
  *os << "Moved{" << c.id << ", " << c.kind << ", \"" << c.from << "\" -> \"" << c.to << "\"}";
}
inline void PrintTo(const ContentChanged& c, std::ostream* os) {
  *os << "ContentChanged{" << c.id << ", old " << c.old_id << ", \"" << c.path << "\"}";
}
inline void PrintTo(const Deleted& c, std::ostream* os) {
  *os << "Deleted{" << c.kind << ", \"" << c.path << "\"}";
}

// The value of a result, or a test failure naming its error and a default value.
template <class T>
T ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().chain_text();
    if constexpr (!std::is_void_v<T>) return T{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using sqlite::sqlite_code;

inline ItemRecord folder(std::string id, std::optional<std::string> parent, std::string name) {
  ItemRecord item;
  item.id = std::move(id);
  item.is_folder = true;
  item.parent_id = std::move(parent);
  item.name = std::move(name);
  return item;
}

inline ItemRecord file(std::string id, std::string parent, std::string name,
                       std::int64_t size = 0) {
  ItemRecord item;
  item.id = std::move(id);
  item.parent_id = std::move(parent);
  item.name = std::move(name);
  item.size = size;
  return item;
}

class StateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_state_db(path());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    db_.emplace(std::move(*opened));
    auto raw = sqlite::Connection::open(path());
    ASSERT_TRUE(raw) << raw.error().chain_text();
    raw_.emplace(std::move(*raw));
  }

  [[nodiscard]] std::filesystem::path path() const { return dir_.file("state.db"); }
  StateDb& db() { return *db_; }
  sqlite::Connection& raw() { return *raw_; }

  // Runs SQL on the plain connection; fails the test when it fails.
  void sql(const std::string& script) {
    auto done = raw().execute_batch(script);
    ASSERT_TRUE(done) << script << ": " << done.error().chain_text();
  }

  void put(const ItemRecord& item) { ok(db().upsert_item(item)); }

  // A standard small tree:
  //   root
  //   ├── docs/            (folder)
  //   │   ├── a.txt        (file)
  //   │   └── sub/         (folder)
  //   │       └── b.txt    (file)
  //   └── c.txt            (file)
  void put_small_tree() {
    put(folder("root", std::nullopt, ""));
    put(folder("docs", "root", "docs"));
    put(file("a", "docs", "a.txt", 10));
    put(folder("sub", "docs", "sub"));
    put(file("b", "sub", "b.txt", 20));
    put(file("c", "root", "c.txt", 30));
  }

  ItemRecord item(const std::string& id) {
    auto found = ok(db().get_item(id));
    if (!found) {
      ADD_FAILURE() << "no row " << id;
      return {};
    }
    return *found;
  }
  bool has_row(const std::string& id) { return ok(db().get_item(id)).has_value(); }

  velto::testing::ScratchFolder dir_;
  std::optional<StateDb> db_;
  std::optional<sqlite::Connection> raw_;
};

}  // namespace velto::state
