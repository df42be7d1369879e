// The state database's path helpers over hostile rows. The input is lines "{id}\t{parent}\t
// {name}" (an empty parent: a row without parent; names read as UTF-8 with replacement
// characters, as decrypted names are), then, after a line "?", paths to resolve. Every path
// item_relative_path gives is made of plain names below the root and resolves back to its own
// item; resolve_path of any text finds a stored row or nothing.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "drive-core/base/fatal.h"
#include "drive-core/base/utf8.h"
#include "drive-sync/state_db.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace state = velto::state;

namespace {

constexpr std::size_t kMaxRows = 64;

template <class T>
T must(velto::Result<T> result) {
  if (!result) velto::fatal(result.error().chain_text());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = velto::fuzz::input_text(data, size);
  std::vector<state::ItemRecord> rows;
  std::vector<std::string> lookups;
  bool in_lookups = false;
  while (!text.empty()) {
    const auto line = velto::fuzz::split_fields(text, '\n', 2);
    text = line[1];
    if (line[0] == "?") {
      in_lookups = true;
    } else if (in_lookups) {
      lookups.emplace_back(line[0]);
    } else if (rows.size() < kMaxRows) {
      const auto fields = velto::fuzz::split_fields(line[0], '\t', 3);
      state::ItemRecord row;
      row.id = velto::utf8::decode_lossy(fields[0]);
      if (!fields[1].empty()) row.parent_id = velto::utf8::decode_lossy(fields[1]);
      row.name = velto::utf8::decode_lossy(fields[2]);
      row.is_folder = true;
      rows.push_back(std::move(row));
    }
  }

  auto db = must(state::open_state_db(":memory:"));
  std::set<std::string> ids;
  for (const auto& row : rows) {
    must(db.upsert_item(row));
    ids.insert(row.id);
  }
  for (const std::string& id : ids) {
    const auto path = must(db.item_relative_path(id));
    check_invariant(must(db.get_item(id)).has_value(), "ligne perdue");
    if (!path) continue;
    for (std::size_t start = 0; !path->empty();) {
      const std::size_t end = std::min(path->find('\\', start), path->size());
      check_invariant(plain_name(std::string_view(*path).substr(start, end - start)),
                      "chemin qui sort de la racine");
      if (end == path->size()) break;
      start = end + 1;
    }
    const auto found = must(db.resolve_path(*path));
    check_invariant(found && found->id == id, "chemin qui ne mène pas à son élément");
  }
  for (const std::string& lookup : lookups) {
    if (const auto found = must(db.resolve_path(lookup))) {
      check_invariant(ids.contains(found->id), "chemin résolu vers une ligne inconnue");
    }
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const auto rows = [](const std::vector<std::vector<std::string>>& lines,
                       const std::vector<std::string>& lookups = {}) {
    std::string text;
    for (const auto& line : lines) text += join_fields(line, '\t') + "\n";
    if (!lookups.empty()) text += "?\n" + join_fields(lookups, '\n') + "\n";
    return text;
  };
  seeds.add("small-tree", rows({{"root", "", ""},
                                {"docs", "root", "docs"},
                                {"a", "docs", "a.txt"},
                                {"sub", "docs", "sub"},
                                {"b", "sub", "b.txt"},
                                {"c", "root", "c.txt"}},
                               {"docs\\sub\\B.TXT", "Docs/a.txt", "..\\docs", "C:\\docs", ""}));
  seeds.add("loop",
            rows({{"root", "", ""}, {"l1", "l2", "x"}, {"l2", "l1", "y"}, {"f", "l1", "z"}}));
  seeds.add("orphan", rows({{"root", "", ""}, {"o", "ghost", "o"}}));
  seeds.add("hostile-names", rows({{"root", "", ""},
                                   {"up", "root", ".."},
                                   {"dot", "root", "."},
                                   {"sep", "root", "a\\b"},
                                   {"slash", "root", "a/b"},
                                   {"nul", "root", std::string("a\0b", 3)},
                                   {"empty", "root", ""},
                                   {"below", "up", "x"}},
                                  {"..\\x", "a\\b", "a/b"}));
  seeds.add("unicode", rows({{"root", "", ""}, {"e", "root", "été"}, {"s", "e", "ΟΔΟΣ"}},
                            {"ÉTÉ\\οδος", "\xff"}));
}
