// Rule inheritance, item paths and path resolution over the parent links of `items`.
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

#include "drive-core/base/utf8.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

// Unicode lower case of the whole text, full mapping, independent of the user's language.
std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// A name that joined below the sync root stays one component inside it.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A letter and ":" at the start of a path: a drive prefix ("C:", "C:\x", "c:x").
bool starts_with_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The names of a relative path in the Windows path grammar, or none when the path holds a
// component that is not a name: a root ("\" first), a drive or network prefix ("C:",
// "\\server\share"), a first "." or any "..". Empty components and later "." are dropped.
std::optional<std::vector<std::string_view>> path_names(std::string_view path) {
  if (!path.empty() && is_separator(path.front())) return std::nullopt;
  if (starts_with_drive_prefix(path)) return std::nullopt;
  std::vector<std::string_view> names;
  bool first = true;
  while (!path.empty()) {
    const auto end = std::find_if(path.begin(), path.end(), is_separator);
    const std::string_view component(path.begin(), end);
    path.remove_prefix(component.size() + (end != path.end() ? 1 : 0));
    if (component.empty()) continue;
    if (component == "..") return std::nullopt;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    names.push_back(component);
  }
  return names;
}

}  // namespace

Result<Rule> StateDb::effective_rule(std::string_view id) {
  auto row = VELTO_TRY(get_item(id));
  // Parent links come from the service: a loop of them ends the walk like a missing ancestor.
  std::unordered_set<std::string> visited;
  for (int level = 0; row && level <= kMaxTreeDepth; ++level) {
    if (row->rule) return *row->rule;
    if (!row->parent_id || !visited.insert(row->id).second) break;
    row = VELTO_TRY(get_item(*row->parent_id));
  }
  return read_default_rule();
}

// A path is given only when resolve_path of it comes back to the item: each name must be the
// first stored of its siblings with exactly that name (the one the exact lookup finds), the
// walk must end at the root resolve_path starts from (the first stored row without parent), and
// the first name must not read as a drive prefix. One read per level.
Result<std::optional<std::string>> StateDb::item_relative_path(std::string_view id) {
  std::vector<std::string> names;
  std::unordered_set<std::string> visited;  // a loop of parent links has no path
  std::string at(id);
  while (true) {
    auto place = VELTO_TRY(placement(at));
    if (!place) return std::nullopt;  // the item's row, or an ancestor's, is missing
    if (!place->parent_id) {
      if (!place->first_root) return std::nullopt;
      break;
    }
    if (!is_plain_name(place->name) || !place->first_of_its_name || !visited.insert(at).second ||
        names.size() == kMaxTreeDepth) {
      return std::nullopt;
    }
    names.push_back(std::move(place->name));
    at = std::move(*place->parent_id);
  }
  if (!names.empty() && starts_with_drive_prefix(names.back())) return std::nullopt;
  std::ranges::reverse(names);
  return fmt::format("{}", fmt::join(names, "\\"));
}

// The same path item_relative_path gives a row just inserted, which no row has as parent yet
// within a walk that reaches the root: its parent's path (kept in `memo`) and its own name,
// under the same conditions on the name and the depth, and with no earlier sibling of exactly
// its name. Called once for every row the transaction inserts.
Result<std::optional<std::string>> StateDb::new_item_path(const ItemRecord& item, PathMemo& memo) {
  bool first_of_its_name = true;
  if (memo.fresh) {
    memo.ids.insert(item.id);
    std::string placement = item.parent_id.value_or("");
    placement.push_back('\0');
    placement += item.name;
    first_of_its_name = memo.placements.insert(std::move(placement)).second;
  }
  if (!item.parent_id) return item_relative_path(item.id);
  auto parent = memo.folders.find(*item.parent_id);
  if (parent == memo.folders.end()) {
    auto found = VELTO_TRY(item_relative_path(*item.parent_id));
    if (!found) return std::nullopt;
    const std::size_t depth =
        found->empty() ? 0 : 1 + static_cast<std::size_t>(std::ranges::count(*found, '\\'));
    parent = memo.folders.emplace(*item.parent_id, FolderPath{std::move(*found), depth}).first;
  }
  const FolderPath& above = parent->second;
  if (!is_plain_name(item.name) || above.depth >= static_cast<std::size_t>(kMaxTreeDepth)) {
    return std::nullopt;
  }
  if (above.depth == 0 && starts_with_drive_prefix(item.name)) return std::nullopt;
  if (!memo.fresh) {
    const auto first = VELTO_TRY(child_named(*item.parent_id, item.name));
    first_of_its_name = first && first->id == item.id;
  }
  if (!first_of_its_name) return std::nullopt;
  std::string path = above.depth == 0 ? item.name : fmt::format("{}\\{}", above.path, item.name);
  if (item.is_folder) memo.folders.insert_or_assign(item.id, FolderPath{path, above.depth + 1});
  return path;
}

Result<std::optional<ItemRecord>> StateDb::find_child(std::string_view folder_id,
                                                      std::string_view name) {
  const std::string wanted = lower_case(name);
  auto children = VELTO_TRY(list_children(folder_id));
  for (ItemRecord& child : children) {
    if (lower_case(child.name) == wanted) return std::optional<ItemRecord>(std::move(child));
  }
  return std::nullopt;
}

Result<std::optional<ItemRecord>> StateDb::resolve_path(std::string_view relative_path) {
  auto row = VELTO_TRY(get_root_item());
  if (!row) return std::nullopt;
  const auto names = path_names(relative_path);
  if (!names) return std::nullopt;
  for (std::string_view given : *names) {
    const std::string name = utf8::decode_lossy(given);
    // The exact name first, so that of "A.txt" and "a.txt" each path names its own row.
    auto found = VELTO_TRY(child_named(row->id, name));
    if (!found) found = VELTO_TRY(find_child(row->id, name));
    if (!found) return std::nullopt;
    row = std::move(found);
  }
  return row;
}

}  // namespace velto::state
