// Opening an address the page asks for: the handler of "plugin:opener|open_url".
//   open_url {url: text, with: null}
// The address is opened with the desktop's default handler of its scheme when the opener's
// scope admits it (platform/desktop/opener.h, url_in_scope): the whole text one URI, no `with`
// (a program of the page's choosing), no deny pattern matching it, and an allow pattern matching
// it as a whole. The scope is the grant's global scope "opener" together with the command scopes
// of the records that admitted the call. Refused: "Adresse non autorisée : {url}", and nothing
// is launched. Answers null once the handler is started, or the launcher's message.
//
// Main thread; answered at once.
#pragma once

#include <functional>
#include <string_view>

#include "app/config/command_allow_list.h"
#include "app/shell/call_router.h"
#include "drive-core/base/error.h"

namespace velto::shell {

inline constexpr std::string_view kOpenUrlKey = "plugin:opener|open_url";

// Starts the default handler of an address, given as one argument (desktop::open_url).
using UrlLauncher = std::function<Result<void>(std::string_view url)>;

// The handler, reading its scope from `grant` (which must outlive it) and opening through
// `launch`.
ShellHandler open_url_handler(const config::CommandAllowList& grant, UrlLauncher launch);

}  // namespace velto::shell
