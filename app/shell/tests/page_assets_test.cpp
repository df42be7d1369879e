// The embedded page of this build, as the window gets it.
#include "app/shell/page_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/config/app_context.h"
#include "platform/webview/testing/test_assets.h"

namespace velto::shell {
namespace {

// The manifest's path is set at build time. If the file cannot be opened, parsing meets empty
// input and throws, so the tests fail instead of going on with an empty list.
nlohmann::json manifest() {
  std::ifstream file(VELTO_ASSET_MANIFEST);
  return nlohmann::json::parse(file);
}

class PageAssetsTest : public ::testing::Test {
 protected:
  // The service is built from the context, so context_ has to be declared first: members are
  // initialized in the order of their declaration.
  PageAssetsTest() : context_(config::app_context()), service_(page_asset_service(context_)) {}

  // The tests rely on the manifest's order: entry 1 is the script and entry 2 the stylesheet.
  std::string path_of(std::size_t asset) const {
    return manifest_["assets"][asset]["path"].get<std::string>();
  }

  nlohmann::json manifest_ = manifest();
  config::AppContext context_;
  webview::AssetService service_;
};

// The names of the script and the stylesheet are read from the manifest, so the test keeps working
// when a build gives them others.
TEST_F(PageAssetsTest, PathsFindThePageAndItsTwoFiles) {
  const std::string script = path_of(1);
  const std::string style = path_of(2);
  struct Case {
    std::string requested;
    std::string served;
    std::string type;
  };
  // The leading slash is optional, and an empty path means the page. A path that matches no file
  // gets the page as well, including one that tries to climb out with "..", so a lookup finds
  // something in each of these cases.
  const std::vector<Case> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {style, style, "text/css"},
      {"/assets/index-00000000.js", "/index.html", "text/html"},
      {"/../etc/passwd", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    std::optional<webview::ServedAsset> served = service_.lookup(c.requested);
    ASSERT_TRUE(served.has_value()) << c.requested;
    EXPECT_EQ(served->path, c.served) << c.requested;
    EXPECT_EQ(served->content_type, c.type) << c.requested;
    // Only the HTML answer carries a policy; the script and the stylesheet come without one.
    EXPECT_EQ(served->content_security_policy.has_value(), c.type == "text/html") << c.requested;
  }
}

TEST_F(PageAssetsTest, ThePageIsTheTemplateAndItsPolicyNamesTheServedScriptOnce) {
  std::optional<webview::ServedAsset> page = service_.lookup("/");
  std::optional<webview::ServedAsset> script = service_.lookup(path_of(1));
  ASSERT_TRUE(page && script);
  // The page is spelled out in full, with the two names from the manifest put in, so a changed
  // space or line break in the template fails too.
  EXPECT_EQ(page->bytes, R"(<!doctype html>
<html lang="fr">
  <head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Velto-Drive</title>
    <script type="module" crossorigin src=")" +
                             path_of(1) + R"("></script>
    <link rel="stylesheet" crossorigin href=")" +
                             path_of(2) + R"(">
  </head>
  <body>
    <div id="app"></div>
  </body>
</html>
)");
  // The 391 bytes include both inserted paths, so a file name of another length changes this
  // number.
  EXPECT_EQ(page->bytes.size(), 391u);

  // Computed from the script's bytes as served, so a policy naming the hash of other contents
  // fails.
  const std::string hash = webview::testing::sha256_source(script->bytes);
  const std::string policy = *page->content_security_policy;
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' " + hash +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
                        "ipc: http://ipc.localhost");
  // The hash source takes 53 characters, quotes included, and the rest 133. A SHA-256 digest has a
  // fixed length, so another script leaves the 186 unchanged.
  EXPECT_EQ(policy.size(), 186u);
  // The first and the last occurrence are the same one. The full comparison above has already
  // shown that the hash is there, so two failed searches cannot pass for a match.
  EXPECT_EQ(policy.find(hash), policy.rfind(hash));
}

TEST_F(PageAssetsTest, EveryFileDecodesToItsRecordedSize) {
  for (const nlohmann::json& recorded : manifest_["assets"]) {
    std::optional<webview::ServedAsset> served =
        service_.lookup(recorded["path"].get<std::string>());
    ASSERT_TRUE(served.has_value());
    // An unknown path would be answered with the page, so having a result proves little; the path
    // shows that this very file was found.
    EXPECT_EQ(served->path, recorded["path"].get<std::string>());
    EXPECT_EQ(served->bytes.size(), recorded["size"].get<std::size_t>());
  }
}

}  // namespace
}  // namespace velto::shell
