// The embedded page as the window serves it.
#pragma once

#include "app/config/app_context.h"
#include "app/config/embedded_assets.h"
#include "platform/webview/asset_service.h"

namespace velto::shell {

// The files and both hash lists of `assets` (which must outlive the set: it points into them).
webview::AssetSet page_asset_set(const config::EmbeddedAssets& assets);

// The service of the context's page under the context's policy.
webview::AssetService page_asset_service(const config::AppContext& context);

}  // namespace velto::shell
