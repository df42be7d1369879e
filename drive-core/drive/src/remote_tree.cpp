#include "drive-core/drive/remote_tree.h"

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "drive-core/api/endpoints.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"

namespace velto::drive {
namespace {

// Reads the array `name` of a tree page as records.
template <class Record>
Result<void> append_records(const json::Value& page, std::string_view name,
                            std::vector<Record>& out) {
  const json::Value* list = json::member(page, name);
  if (!list) return fail(fmt::format("membre manquant : « {} »", name));
  std::vector<Record> records = VELTO_TRY(api::read_list<Record>(*list, name));
  out.insert(out.end(), std::make_move_iterator(records.begin()),
             std::make_move_iterator(records.end()));
  return {};
}

// True when a change record failed because the service could not be reached for now (so the
// batch must be asked for again), false when the record itself cannot be read.
bool may_pass(const Error& error) {
  const api::ApiError* api_error = error.find<api::ApiError>();
  if (!api_error) return false;
  const api::ApiError::Http* http = api_error->http();
  return api::is_retryable(*api_error) || (http && http->status == 401);
}

struct Walk {
  std::vector<RemoteFolder> folders;
  std::vector<std::string> unreadable;
};

// Opens the folders top-down from the root entries, each id at most once.
Walk walk_folders(const Drive& drive, const std::vector<api::FolderJson>& listed) {
  std::multimap<std::optional<std::string>, const api::FolderJson*> children;
  for (const auto& f : listed) children.emplace(f.parent_id, &f);
  auto for_children = [&](const std::string& id, auto&& fn) {
    auto [first, last] = children.equal_range(std::optional<std::string>(id));
    for (auto it = first; it != last; ++it) fn(*it->second);
  };

  Walk walk;
  std::set<std::string, std::less<>> seen;  // ids opened, skipped or queued
  std::deque<const api::FolderJson*> queue;
  for (const auto& f : listed) {
    if (f.folder_id == drive.root_folder_id()) queue.push_back(&f);
  }
  std::deque<const api::FolderJson*> skipped;  // folders whose subtree is left out
  while (!queue.empty()) {
    const api::FolderJson& f = *queue.front();
    queue.pop_front();
    if (!seen.insert(f.folder_id).second) continue;
    auto opened = open_folder_json(drive, f);
    if (!opened) {
      print_warning(
          fmt::format("dossier {} illisible : {}", f.folder_id, opened.error().message()));
      skipped.push_back(&f);
      continue;
    }
    walk.folders.push_back(std::move(*opened));
    for_children(f.folder_id, [&](const api::FolderJson& child) { queue.push_back(&child); });
  }
  // Everything below a skipped folder is unreadable too, without further warnings.
  while (!skipped.empty()) {
    const api::FolderJson& f = *skipped.front();
    skipped.pop_front();
    walk.unreadable.push_back(f.folder_id);
    for_children(f.folder_id, [&](const api::FolderJson& child) {
      if (seen.insert(child.folder_id).second) skipped.push_back(&child);
    });
  }
  // Listed folders no path from the root reaches are not gone either.
  for (const auto& f : listed) {
    if (seen.insert(f.folder_id).second) walk.unreadable.push_back(f.folder_id);
  }
  return walk;
}

// One change record, or the reason it cannot be read.
Result<FeedChange> open_change(const Drive& drive, const json::Value& record,
                               std::stop_token stop) {
  const std::string id = json::text_member(record, "id").value_or("");
  const bool is_folder = json::text_member(record, "type") == "folder";
  if (json::text_member(record, "op") == "delete") return Removed{id, is_folder};
  if (is_folder) {
    const json::Value* value = json::member(record, "folder");
    if (!value) return fail("membre manquant : « folder »");
    api::FolderJson folder = VELTO_TRY(api::FolderJson::from_value(*value));
    if (folder.parent_id) VELTO_TRY(folder_key(drive, *folder.parent_id, stop));
    RemoteFolder opened = VELTO_TRY(open_folder_json(drive, folder));
    return FolderChanged{std::move(opened)};
  }
  const json::Value* value = json::member(record, "file");
  if (!value) return fail("membre manquant : « file »");
  api::FileJson file = VELTO_TRY(api::FileJson::from_value(*value));
  VELTO_TRY(folder_key(drive, file.folder_id, stop));
  RemoteFile opened = VELTO_TRY(open_file_json(drive, file));
  return FileChanged{std::move(opened), json::text_member(record, "ref_id")};
}

// An id for the warning of a change record that cannot be read.
std::string change_label(const json::Value& record) {
  const bool is_folder = json::text_member(record, "type") == "folder";
  const json::Value* item = json::member(record, is_folder ? "folder" : "file");
  std::optional<std::string> id =
      item ? json::text_member(*item, is_folder ? "folder_id" : "file_id") : std::nullopt;
  if (!id) id = json::text_member(record, "id");
  return fmt::format("{} {}", is_folder ? "dossier" : "fichier", id.value_or("?"));
}

}  // namespace

void print_warning(std::string_view message) {
  std::string line = fmt::format("avertissement : {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<RemoteTree> list_tree(const Drive& drive, std::stop_token stop) {
  RemoteTree tree;
  std::vector<api::FolderJson> folders;
  std::vector<api::FileJson> files;
  std::set<std::string> queries;  // the pages asked for
  std::string path(api::endpoints::kTree);
  for (std::size_t page_count = 0;; ++page_count) {
    if (page_count >= kMaxTreePages || !queries.insert(path).second) {
      return fail("Pagination de l'arborescence sans fin");
    }
    json::Value page = VELTO_TRY(authed_request(drive, api::Method::Get, path, nullptr, stop));
    if (!tree.cursor) tree.cursor = json::u64_member(page, "cursor");
    VELTO_TRY(append_records(page, "folders", folders));
    VELTO_TRY(append_records(page, "files", files));
    const json::Value* next = json::member(page, "next");
    if (!next || !next->is_object()) break;
    path = api::endpoints::tree_page(*next);
  }

  Walk walk = walk_folders(drive, folders);
  tree.folders = std::move(walk.folders);
  tree.unreadable_ids = std::move(walk.unreadable);
  for (const auto& f : files) {
    auto opened = open_file_json(drive, f);
    if (!opened) {
      print_warning(fmt::format("fichier {} illisible : {}", f.file_id, opened.error().message()));
      tree.unreadable_ids.push_back(f.file_id);
      continue;
    }
    tree.files.push_back(std::move(*opened));
  }
  return tree;
}

Result<ChangeFeed> changes_since(const Drive& drive, std::uint64_t since, std::stop_token stop) {
  json::Value answer = VELTO_TRY(
      authed_request(drive, api::Method::Get, api::endpoints::changes_since(since), nullptr, stop));
  if (json::bool_member(answer, "reset") == true) return ChangeReset{};

  ChangeBatch batch;
  const json::Value* changes = json::member(answer, "changes");
  if (changes && changes->is_array()) {
    for (const auto& record : *changes) {
      auto change = open_change(drive, record, stop);
      if (change) {
        batch.changes.push_back(std::move(*change));
        continue;
      }
      if (may_pass(change.error())) return std::unexpected(std::move(change).error());
      // Differs from failing the pass: the same page would fail every pass for as long as the
      // record stays unreadable (a file whose folder is gone since, whose key can no longer be
      // fetched), and every later change would wait behind it. Skipping it would move the
      // cursor past a new version or a move it carries. The whole tree is read instead, which
      // applies everything readable and keeps what is not.
      print_warning(
          fmt::format("{} illisible : {}", change_label(record), change.error().message()));
      return ChangeReset{};
    }
  }
  batch.cursor = json::u64_member(answer, "cursor").value_or(since);
  batch.more = json::bool_member(answer, "more") == true;
  return batch;
}

}  // namespace velto::drive
