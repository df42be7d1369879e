#include "drive-core/drive/remote_tree.h"

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <set>
#include <unordered_set>

#include "drive-core/api/endpoints.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"

namespace velto::drive {
namespace {

// Reads the array `name` of a tree page as records.
template <class Record>
Result<std::vector<Record>> read_records(const json::Value& page, std::string_view name) {
  const json::Value* list = json::member(page, name);
  if (!list) return fail(fmt::format("membre manquant : « {} »", name));
  return api::read_list<Record>(*list, name);
}

// Records read back from the listing's store at a time.
constexpr std::size_t kWalkBatch = 1000;

// True when a change record failed because the service could not be reached for now (so the
// batch must be asked for again), false when the record itself cannot be read.
bool may_pass(const Error& error) {
  const api::ApiError* api_error = error.find<api::ApiError>();
  if (!api_error) return false;
  const api::ApiError::Http* http = api_error->http();
  return api::is_retryable(*api_error) || (http && http->status == 401);
}

// Calls `visit` on every folder record of `records` (with `parent`, those under it), in
// listing order, a batch at a time.
template <class Visit>
Result<void> for_each_folder(ListingRecords& records, std::optional<std::string_view> parent,
                             Visit&& visit) {
  for (std::int64_t after = 0;;) {
    auto batch = VELTO_TRY(records.folders(parent, after, kWalkBatch));
    for (const auto& listed : batch) visit(listed.record);
    if (batch.size() < kWalkBatch) return {};
    after = batch.back().position;
  }
}

// Opens the folders top-down from the root entries, each id at most once, then the files.
Result<void> walk_records(const Drive& drive, ListingRecords& records, RemoteTree& tree,
                          TreeWalkSink* sink) {
  std::unordered_set<std::string> seen;  // ids opened, skipped or queued
  std::deque<std::string> opened;        // folders whose children are still to be visited
  std::deque<std::string> skipped;       // folders whose subtree is left out
  auto visit = [&](const api::FolderJson& f) {
    if (!seen.insert(f.folder_id).second) return;
    auto folder = open_folder_json(drive, f);
    if (!folder) {
      print_warning(
          fmt::format("dossier {} illisible : {}", f.folder_id, folder.error().message()));
      skipped.push_back(f.folder_id);
      return;
    }
    if (sink) sink->opened(*folder);
    tree.folders.push_back(std::move(*folder));
    opened.push_back(f.folder_id);
  };
  VELTO_TRY(for_each_folder(records, std::nullopt, [&](const api::FolderJson& f) {
    if (f.folder_id == drive.root_folder_id()) visit(f);
  }));
  while (!opened.empty()) {
    const std::string id = std::move(opened.front());
    opened.pop_front();
    VELTO_TRY(for_each_folder(records, id, visit));
  }
  // Everything below a skipped folder is unreadable too, without further warnings.
  while (!skipped.empty()) {
    const std::string id = std::move(skipped.front());
    skipped.pop_front();
    tree.unreadable_ids.push_back(id);
    VELTO_TRY(for_each_folder(records, id, [&](const api::FolderJson& child) {
      if (seen.insert(child.folder_id).second) skipped.push_back(child.folder_id);
    }));
  }
  // Listed folders no path from the root reaches are not gone either.
  VELTO_TRY(for_each_folder(records, std::nullopt, [&](const api::FolderJson& f) {
    if (seen.insert(f.folder_id).second) tree.unreadable_ids.push_back(f.folder_id);
  }));

  for (std::int64_t after = 0;;) {
    auto batch = VELTO_TRY(records.files(after, kWalkBatch));
    for (const auto& listed : batch) {
      const api::FileJson& f = listed.record;
      auto opened_file = open_file_json(drive, f);
      if (!opened_file) {
        print_warning(
            fmt::format("fichier {} illisible : {}", f.file_id, opened_file.error().message()));
        tree.unreadable_ids.push_back(f.file_id);
        continue;
      }
      if (sink) sink->opened(*opened_file);
      tree.files.push_back(std::move(*opened_file));
    }
    if (batch.size() < kWalkBatch) return {};
    after = batch.back().position;
  }
}

// The pages into `records` as they come, then the walk.
Result<RemoteTree> read_tree(const Drive& drive, ListingRecords& records, std::stop_token stop,
                             std::size_t max_entries, TreeWalkSink* sink) {
  RemoteTree tree;
  VELTO_TRY(records.clear());
  std::size_t entries = 0;
  std::set<std::string> queries;  // the pages asked for
  std::string path(api::endpoints::kTree);
  for (std::size_t page_count = 0;; ++page_count) {
    if (page_count >= kMaxTreePages || !queries.insert(path).second) {
      return fail("Pagination de l'arborescence sans fin");
    }
    json::Value page = VELTO_TRY(authed_request(drive, api::Method::Get, path, nullptr, stop));
    if (!tree.cursor) tree.cursor = json::u64_member(page, "cursor");
    const auto folders = VELTO_TRY(read_records<api::FolderJson>(page, "folders"));
    const auto files = VELTO_TRY(read_records<api::FileJson>(page, "files"));
    entries += folders.size() + files.size();
    if (entries > max_entries) {
      return fail(fmt::format("Arborescence trop grande : plus de {} éléments", max_entries));
    }
    VELTO_TRY(records.add_page(folders, files));
    const json::Value* next = json::member(page, "next");
    if (!next || !next->is_object()) break;
    path = api::endpoints::tree_page(*next);
  }
  VELTO_TRY(walk_records(drive, records, tree, sink));
  return tree;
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

Result<RemoteTree> list_tree(const Drive& drive, ListingRecords& records, std::stop_token stop,
                             std::size_t max_entries, TreeWalkSink* sink) {
  auto tree = read_tree(drive, records, stop, max_entries, sink);
  // The records served their walk, or the listing failed: either way they go.
  auto cleared = records.clear();
  if (!tree) return tree;
  if (!cleared) return std::unexpected(std::move(cleared).error());
  return tree;
}

Result<RemoteTree> list_tree(const Drive& drive, std::stop_token stop, std::size_t max_entries) {
  MemoryListingRecords records;
  return list_tree(drive, records, stop, max_entries);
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
