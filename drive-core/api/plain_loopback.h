// Whether plain http to a loopback host (localhost, 127.0.0.0/8, [::1]) is accepted for the API
// servers the master names (discover_servers) and for fetched addresses (fetch_url: the update
// manifest and packages). Off unless turned on: by the program only when it was built for
// automation (a WebDriver session against a development service), and by tests and tools that
// talk to a development service in plain http, which turns it on in every process that starts
// one. Any thread.
#pragma once

namespace velto::api {

void allow_plain_loopback(bool allowed);
[[nodiscard]] bool plain_loopback_allowed();

}  // namespace velto::api
