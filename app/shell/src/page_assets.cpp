/*
 * Converts the embedded page assets and their script hashes into the set the webview's asset
 * service works from, and builds that service with the context's content security policy. The
 * context's assets pointer must not be null.
 */
#include "app/shell/page_assets.h"

#include <string>

namespace velto::shell {

webview::AssetSet page_asset_set(const config::EmbeddedAssets& assets) {
  webview::AssetSet set;
  for (const config::EmbeddedAsset& asset : assets.assets) {
    set.assets.push_back(webview::StoredAsset{
        .path = asset.path, .brotli = asset.brotli, .decoded_size = asset.decoded_size});
  }
  for (std::string_view hash : assets.script_hashes) set.script_hashes.emplace_back(hash);
  for (const config::PageScriptHashes& page : assets.page_script_hashes) {
    // Indexing creates the page's entry even when it has no hashes, and a page listed twice has
    // its hashes joined.
    auto& hashes = set.page_script_hashes[std::string(page.page)];
    for (std::string_view hash : page.script_hashes) hashes.emplace_back(hash);
  }
  return set;
}

webview::AssetService page_asset_service(const config::AppContext& context) {
  return webview::AssetService(page_asset_set(*context.assets), context.content_security_policy);
}

}  // namespace velto::shell
