// GET /v1/me, POST /v1/auth/handoff, GET /v1/tree and the folder endpoints. Every one needs the
// bearer token, and an item of another account is answered as not found.
#include <fmt/format.h>

#include <unordered_set>

#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/sqlite/transaction.h"
#include "endpoint_support.h"
#include "store_endpoints.h"

namespace velto::devservice {
namespace {

// The account's key bundle sealed in an envelope for the web hand-off.
constexpr std::size_t kSealedHandoffSize = crypto::kBundleSize + crypto::kEnvelopeOverhead;

// The root is the folder without a parent. Passing this check therefore also means that parent_id
// is set, which change_folder relies on when it dereferences it.
Result<void> refuse_root(const FolderRow& folder) {
  if (folder.parent_id) return {};
  return refuse(403, "ROOT_FOLDER",
                "Le dossier racine ne peut être ni renommé, ni déplacé, ni supprimé");
}

Result<Response> me(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  // The same figures that open_upload compares with max_bytes and max_files, so a client can tell
  // beforehand whether a file will fit.
  const Usage usage = VELTO_TRY(account_usage(access.db(), account.user_id));
  const StoreSettings& settings = access.settings();
  return Response::json(
      200, {{"user_id", account.user_id},
            {"username", account.username},
            {"usage", {{"used_bytes", usage.used_bytes}, {"file_count", usage.file_count}}},
            {"plan",
             {{"name", settings.plan_name},
              {"max_bytes", settings.max_bytes},
              {"max_files", settings.max_files}}}});
}

Result<Response> handoff(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  const std::string id = VELTO_TRY(text_field(body, "handoff_id"));
  if (!is_uuid_text(id)) return bad_request("Membre « handoff_id » invalide : un UUID est attendu");
  const std::string sealed = VELTO_TRY(b64_field(body, "sealed", kSealedHandoffSize));
  auto& db = access.db();
  const std::uint64_t now = access.now();
  // Expired rows go first, so that an id whose time has passed no longer counts as taken below.
  // The deletion covers every account.
  VELTO_TRY(
      db.execute("DELETE FROM handoffs WHERE expires_at <= ?", static_cast<std::int64_t>(now)));
  // The search is not limited to the account: an id in use by another one is refused as well.
  if (!VELTO_TRY(query_texts(db, "SELECT handoff_id FROM handoffs WHERE handoff_id = ?", id))
           .empty()) {
    return refuse(409, "HANDOFF_EXISTS", "Ce transfert de session existe déjà");
  }
  // With a time of 100 and a handoff_ttl of 60, the row expires at 160, and a hand-off made at 160
  // already clears it, since the deletion uses <=.
  const std::uint64_t expires_at = now + access.settings().handoff_ttl;
  VELTO_TRY(db.execute(
      "INSERT INTO handoffs (handoff_id, user_id, sealed, expires_at) VALUES (?, ?, ?, ?)", id,
      account.user_id, sealed, static_cast<std::int64_t>(expires_at)));
  return Response::json(201, {{"handoff_id", id}, {"expires_at", expires_at}});
}

// Pages of the tree: the folders, then the files, each in the order they were stored. `next`
// says where the following page starts: {"kind": "folders" or "files", "after": row number}.
Result<Response> tree(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  std::string kind = "folders";
  std::int64_t after = 0;
  // No query at all asks for the first page. Any query is taken for a following page and must then
  // give both "kind" and "after".
  const bool first_page = request.query.empty();
  if (!first_page) {
    auto kind_it = request.query.find("kind");
    auto after_it = request.query.find("after");
    // A missing "after" and one that is not decimal both become UINT64_MAX, which the INT64_MAX
    // limit below refuses along with positions too large for a row number.
    const std::uint64_t position = after_it == request.query.end()
                                       ? UINT64_MAX
                                       : parse_decimal(after_it->second).value_or(UINT64_MAX);
    if (kind_it == request.query.end() ||
        (kind_it->second != "folders" && kind_it->second != "files") ||
        position > static_cast<std::uint64_t>(INT64_MAX)) {
      return bad_request("Page de l'arborescence invalide : « kind » et « after » attendus");
    }
    kind = kind_it->second;
    after = static_cast<std::int64_t>(position);
  }

  auto& db = access.db();
  json::Value page = {{"folders", json::Value::array()}, {"files", json::Value::array()}};
  // Only the first page carries the cursor. Changes made while the client reads the later pages
  // come after this position, so asking the change feed from here brings them in.
  if (first_page) page["cursor"] = VELTO_TRY(last_change(db));
  // At least 1, since a page without room would give back the same position for ever. Folders and
  // files share this room.
  std::size_t room = std::max<std::size_t>(access.settings().tree_page_size, 1);

  // Reads rows of one kind after `after`, one more than there is room for, to know whether the
  // page must stop there.
  auto take = [&](std::string_view table, std::string_view columns, auto&& read) -> Result<bool> {
    // The table and the columns are constants of the two calls below and never text from the
    // request; the account, position and limit are bound.
    const std::string sql = fmt::format(
        "SELECT rowid, {} FROM {} WHERE user_id = ? AND rowid > ? ORDER BY rowid LIMIT ?", columns,
        table);
    auto statement = VELTO_TRY(db.prepare_cached(sql));
    VELTO_TRY(statement.bind_all(account.user_id, after, static_cast<std::int64_t>(room + 1)));
    std::int64_t last = after;
    while (VELTO_TRY(statement.step())) {
      // An extra row says that more are waiting; it is not given, and `last` still names the row
      // before it. With a page size of 3, 2 folders and 5 files, the folders leave room for 1: the
      // second file read stops the page, and "next" is "files" after the first file's row. If 3
      // folders fill the page exactly, the first file stops it with "after" at 0.
      if (room == 0) {
        page["next"] = {{"kind", std::string(table)}, {"after", std::to_string(last)}};
        return true;
      }
      last = VELTO_TRY(statement.row().integer(0));
      VELTO_TRY(read(statement.row()));
      --room;
    }
    return false;
  };
  bool full = false;
  if (kind == "folders") {
    full = VELTO_TRY(take("folders", kFolderColumns, [&](const sqlite::Row& row) -> Result<void> {
      // Column 0 is the row number put in front by `take`, so the folder's own columns start at 1.
      page["folders"].push_back(folder_json(VELTO_TRY(folder_from_row(row, 1))));
      return {};
    }));
    // Row numbers of the two tables are unrelated: a position among the folders would skip files.
    // A page that starts at "files" keeps its position.
    after = 0;
  }
  if (!full) {
    VELTO_TRY(take("files", kFileListColumns, [&](const sqlite::Row& row) -> Result<void> {
      page["files"].push_back(file_json(VELTO_TRY(file_from_row(row, 1))));
      return {};
    }));
  }
  return Response::json(200, page);
}

Result<Response> get_folder(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  return Response::json(
      200, folder_json(VELTO_TRY(owned_folder(access.db(), account, request.params.at("id")))));
}

Result<Response> create_folder(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  FolderRow folder;
  folder.folder_id = VELTO_TRY(text_field(body, "folder_id"));
  // A parent is required here, so this endpoint cannot create a second root.
  folder.parent_id = VELTO_TRY(text_field(body, "parent_id"));
  folder.wrapped_key = VELTO_TRY(b64_field(body, "wrapped_key", crypto::kWrappedKeySize));
  if (!is_uuid_text(folder.folder_id)) {
    return bad_request("Membre « folder_id » invalide : un UUID est attendu");
  }
  const NameFields names = VELTO_TRY(name_fields(body));
  folder.name_enc = names.name_enc;
  folder.name_hmac = names.name_hmac;

  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  VELTO_TRY(owned_folder(db, account, *folder.parent_id, "Dossier parent"));
  // The client chooses the id, so it may clash; the search covers the folders of all accounts, as
  // the id alone picks the row in the UPDATE of change_folder.
  if (!VELTO_TRY(
           query_texts(db, "SELECT folder_id FROM folders WHERE folder_id = ?", folder.folder_id))
           .empty()) {
    return refuse(409, "FOLDER_EXISTS", "Un dossier porte déjà cet identifiant");
  }
  VELTO_TRY(refuse_taken_name(db, *folder.parent_id, names.name_hmac));
  folder.user_id = account.user_id;
  folder.created_at = access.now();
  VELTO_TRY(insert_folder(db, folder));
  const json::Value record = folder_json(folder);
  // Logged in the same transaction as the insert, so the change feed never announces a folder that
  // was not stored.
  VELTO_TRY(log_upsert(db, account.user_id, "folder", folder.folder_id, record));
  VELTO_TRY(tx.commit());
  return Response::json(201, record);
}

// Rename (PATCH) and move (POST …/move) of a folder: the new name fields, and for a move the
// new parent and the folder's key wrapped anew under it.
Result<Response> change_folder(Store& store, const Request& request, bool move) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  const ItemChange change = VELTO_TRY(item_change(body, move, "new_parent_id", "wrapped_key"));
  const NameFields& names = change.names;
  const std::string& new_parent = change.destination;
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  FolderRow folder = VELTO_TRY(owned_folder(db, account, request.params.at("id")));
  VELTO_TRY(refuse_root(folder));
  if (move) {
    VELTO_TRY(owned_folder(db, account, new_parent, "Dossier de destination"));
    // Up from the destination to the root: meeting the folder means a move into itself or
    // below it. The walk stops at a folder met twice, so stored links can never hold it.
    std::unordered_set<std::string> seen;
    // With A above B above C, moving A into C visits C, then B, then A, and is refused. Moving A
    // into a folder D beside it visits D, then the root, whose missing parent ends the loop. A
    // destination equal to the folder itself is caught on the first turn.
    for (std::optional<std::string> at = new_parent; at && seen.insert(*at).second;) {
      if (*at == folder.folder_id) {
        return refuse(409, "MOVE_INTO_SUBTREE",
                      "Un dossier ne peut pas être déplacé dans sa propre arborescence");
      }
      auto up = VELTO_TRY(find_folder(db, account.user_id, *at));
      at = up ? up->parent_id : std::nullopt;
    }
    folder.parent_id = new_parent;
    folder.wrapped_key = change.wrapped_key;
  }
  // parent_id is already the destination in a move, so the name is checked where the folder will
  // be. The folder's own id is left out so that it can keep its name.
  VELTO_TRY(refuse_taken_name(db, *folder.parent_id, names.name_hmac, folder.folder_id));
  folder.name_enc = names.name_enc;
  folder.name_hmac = names.name_hmac;
  VELTO_TRY(db.execute(
      "UPDATE folders SET parent_id = ?, wrapped_key = ?, name_enc = ?, name_hmac = ? "
      "WHERE folder_id = ?",
      folder.parent_id, folder.wrapped_key, folder.name_enc, folder.name_hmac, folder.folder_id));
  const json::Value record = folder_json(folder);
  VELTO_TRY(log_upsert(db, account.user_id, "folder", folder.folder_id, record));
  VELTO_TRY(tx.commit());
  return Response::json(200, record);
}

// Removes the folder and everything below it: subfolders, files and their chunks, and the
// upload sessions that were to put files there. Every removed item gets its entry in the
// change feed, the deepest first.
Result<Response> delete_folder(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  const FolderRow folder = VELTO_TRY(owned_folder(db, account, request.params.at("id")));
  VELTO_TRY(refuse_root(folder));
  // UNION drops folders already reached, so the walk ends whatever the links.
  const std::vector<std::string> subtree = VELTO_TRY(query_texts(
      db,
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT f.folder_id FROM folders f JOIN sub ON "
      "f.parent_id = sub.id) SELECT id FROM sub",
      folder.folder_id));
  std::vector<std::string> refs;
  // The query gives a parent before its children, so going backwards removes a folder after all
  // that lies below it. With A above B above C, the order is C, B, A.
  for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
    for (const std::string& upload_id :
         VELTO_TRY(query_texts(db, "SELECT upload_id FROM uploads WHERE folder_id = ?", *it))) {
      auto removed = VELTO_TRY(remove_upload(db, upload_id));
      // References from the whole subtree are gathered here, and chunk files are dealt with once,
      // at the end, so an error halfway through leaves them all in place.
      refs.insert(refs.end(), removed.begin(), removed.end());
    }
    for (const std::string& file_id :
         VELTO_TRY(query_texts(db, "SELECT file_id FROM files WHERE folder_id = ?", *it))) {
      auto file = VELTO_TRY(find_file(db, account.user_id, file_id));
      if (!file) continue;
      auto removed = VELTO_TRY(remove_file(db, *file));
      VELTO_TRY(log_delete(db, account.user_id, "file", file_id));
      refs.insert(refs.end(), removed.begin(), removed.end());
    }
    VELTO_TRY(db.execute("DELETE FROM folders WHERE folder_id = ?", *it));
    VELTO_TRY(log_delete(db, account.user_id, "folder", *it));
  }
  VELTO_TRY(commit_then_remove_chunks(access, tx, refs));
  // The count includes the folder itself: deleting one with two subfolders gives 3.
  return Response::json(200, {{"deleted_folders", subtree.size()}});
}

}  // namespace

// Rename and move share change_folder; the lambdas fix its `move` argument and drop the instance,
// which it does not take.
void add_folder_endpoints(RouteTable& routes, Store& store) {
  add_endpoint(routes, store, "GET", "/v1/me", me);
  add_endpoint(routes, store, "POST", "/v1/auth/handoff", handoff);
  add_endpoint(routes, store, "GET", "/v1/tree", tree);
  add_endpoint(routes, store, "POST", "/v1/folders", create_folder);
  add_endpoint(routes, store, "GET", "/v1/folders/{id}", get_folder);
  add_endpoint(
      routes, store, "PATCH", "/v1/folders/{id}",
      [](Store& s, const Request& r, const Instance&) { return change_folder(s, r, false); });
  add_endpoint(
      routes, store, "POST", "/v1/folders/{id}/move",
      [](Store& s, const Request& r, const Instance&) { return change_folder(s, r, true); });
  add_endpoint(routes, store, "DELETE", "/v1/folders/{id}", delete_folder);
}

}  // namespace velto::devservice
