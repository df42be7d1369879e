// The store's endpoints, added to the route table of the API instances by the service.
#pragma once

#include "devservice/route_table.h"
#include "devservice/store.h"

namespace velto::devservice {

// Every endpoint below; the store must outlive the routes.
void add_store_endpoints(RouteTable& routes, Store& store);

// Pre-login, challenge, verify.
void add_sign_in_endpoints(RouteTable& routes, Store& store);
// The account, the hand-off, the tree and the folders.
void add_folder_endpoints(RouteTable& routes, Store& store);
// Upload sessions, chunks, commits, file records, file changes and chunk downloads.
void add_file_endpoints(RouteTable& routes, Store& store);
// The change feed.
void add_feed_endpoints(RouteTable& routes, Store& store);

}  // namespace velto::devservice
