// GET /v1/changes?since={cursor}: the account's changes after a position of the change log, in
// order, a page at a time. A position the log cannot answer from (one given before a reset
// mark, or one beyond the log's end, which only another store can have given) answers
// {"reset": true}: the client lists the whole tree again.
#include <fmt/format.h>

#include "endpoint_support.h"
#include "store_endpoints.h"

namespace velto::devservice {
namespace {

Result<Response> changes(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  auto since_it = request.query.find("since");
  const auto since =
      since_it == request.query.end() ? std::nullopt : parse_decimal(since_it->second);
  if (!since || request.query.size() != 1) {
    return bad_request("Paramètre « since » attendu : une position du journal en décimal");
  }
  auto& db = access.db();
  const std::uint64_t last = VELTO_TRY(last_change(db));
  auto floor_statement =
      VELTO_TRY(db.prepare_cached("SELECT feed_floor FROM accounts WHERE user_id = ?"));
  VELTO_TRY(floor_statement.bind_all(account.user_id));
  VELTO_TRY(floor_statement.step());
  const auto floor = static_cast<std::uint64_t>(VELTO_TRY(floor_statement.row().integer(0)));
  if (*since < floor || *since > last) return Response::json(200, {{"reset", true}});

  const std::size_t page_size = std::max<std::size_t>(access.settings().feed_page_size, 1);
  auto statement = VELTO_TRY(
      db.prepare_cached("SELECT seq, item_id, kind, op, record, ref_id FROM changes "
                        "WHERE user_id = ? AND seq > ? AND op <> 'reset' ORDER BY seq LIMIT ?"));
  VELTO_TRY(statement.bind_all(account.user_id, static_cast<std::int64_t>(*since),
                               static_cast<std::int64_t>(page_size + 1)));
  json::Value list = json::Value::array();
  std::uint64_t last_given = 0;
  bool more = false;
  while (VELTO_TRY(statement.step())) {
    if (list.size() == page_size) {
      more = true;
      break;
    }
    const auto row = statement.row();
    const auto seq = static_cast<std::uint64_t>(VELTO_TRY(row.integer(0)));
    const std::string id = VELTO_TRY(row.text(1));
    const std::string kind = VELTO_TRY(row.text(2));
    const std::string op = VELTO_TRY(row.text(3));
    json::Value change = {{"id", id}, {"type", kind}, {"op", op}};
    if (const auto record = VELTO_TRY(row.optional_text(4))) {
      change[kind] = VELTO_TRY(json::parse_strict(*record));
    }
    if (const auto ref_id = VELTO_TRY(row.optional_text(5))) change["ref_id"] = *ref_id;
    list.push_back(std::move(change));
    last_given = seq;
  }
  // Past the last change given when more are waiting; otherwise the end of the whole log,
  // which holds nothing more for this account.
  const std::uint64_t cursor = more ? last_given : last;
  return Response::json(200, {{"changes", std::move(list)}, {"cursor", cursor}, {"more", more}});
}

}  // namespace

void add_feed_endpoints(RouteTable& routes, Store& store) {
  add_endpoint(routes, store, "GET", "/v1/changes", changes);
}

}  // namespace velto::devservice
