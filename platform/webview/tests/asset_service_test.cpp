// The page's files as the web view receives them.
#include "platform/webview/asset_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/testing/test_assets.h"

namespace velto::webview {
namespace {

using testing::sha256_source;
using testing::TestAssets;

// Has a script-src with another directive right after it, so a hash put in the wrong place changes
// the expected text. Its length is checked below.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src ipc: http://ipc.localhost";

const std::string kPage = "<!doctype html>\n<p>page</p>\n";
const std::string kScript = "document.body.dataset.ran = 'oui';\n";
const std::string kStyle = "body { color: red; }\n";

// Only kScript's hash is listed, so a served policy gains exactly one source. The help and docs
// pages are there for the lookups that complete a path.
TestAssets sample_assets() {
  return TestAssets({{"/index.html", kPage},
                     {"/assets/index-AbCd1234.js", kScript},
                     {"/assets/index-EfGh5678.css", kStyle},
                     {"/help.html", "<p>aide</p>"},
                     {"/docs/index.html", "<p>docs</p>"}},
                    {sha256_source(kScript)});
}

TEST(AssetServiceTest, LooksPathsUpInOrderAndFallsBackToThePage) {
  // Held in a local because the service points into its streams; calling service() on a temporary
  // would leave it reading freed memory.
  TestAssets assets = sample_assets();
  AssetService service = assets.service(kPolicy);
  struct Case {
    std::string requested;
    std::string served;
  };
  // /help and /docs show that a path is completed with .html and then /index.html, since the
  // fallback would have served the main page instead. The trailing slash in /docs/ gives that
  // fallback, as do unknown names and a path with "..". A missing leading slash makes no
  // difference.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
      {"assets/index-EfGh5678.css", "/assets/index-EfGh5678.css"},
      {"/help", "/help.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},
      {"/nope.js", "/index.html"},
      {"/../etc/passwd", "/index.html"},
      {"/Index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    std::optional<ServedAsset> served = service.lookup(c.requested);
    // Stops the test here, since the next line reads the optional.
    ASSERT_TRUE(served.has_value()) << c.requested;
    EXPECT_EQ(served->path, c.served) << c.requested;
  }
}

TEST(AssetServiceTest, WithoutThePageAnUnknownPathIsNotFound) {
  // The script is the only file, so the fallback has nothing to serve: the page's own path and "/"
  // both come back empty, while the exact path still works.
  TestAssets assets(std::vector<testing::TestFile>{{"/assets/a.js", "1;"}});
  AssetService service = assets.service(kPolicy);
  EXPECT_FALSE(service.lookup("/index.html").has_value());
  EXPECT_FALSE(service.lookup("/").has_value());
  EXPECT_TRUE(service.lookup("/assets/a.js").has_value());
}

TEST(AssetServiceTest, ServesDecodedBytesWithTheirTypeAndThePolicyOnHtmlOnly) {
  TestAssets assets = sample_assets();
  AssetService service = assets.service(kPolicy);

  std::optional<ServedAsset> page = service.lookup("/");
  ASSERT_TRUE(page.has_value());
  // Equal to the text before compression, so the stream was decoded on the way out.
  EXPECT_EQ(page->bytes, kPage);
  EXPECT_EQ(page->content_type, "text/html");
  // The hash goes after 'self' inside script-src; the rest of the policy stays as given.
  const std::string expected_policy =
      "default-src 'self'; script-src 'self' " + sha256_source(kScript) +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
      "http://ipc.localhost";
  EXPECT_EQ(page->content_security_policy, expected_policy);
  EXPECT_EQ(std::string(kPolicy).size(), 132u);
  // The policy grows by one space and one 53-character source: 132 + 54 = 186.
  EXPECT_EQ(expected_policy.size(), 186u);

  std::optional<ServedAsset> script = service.lookup("/assets/index-AbCd1234.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->bytes, kScript);
  EXPECT_EQ(script->content_type, "text/javascript");
  // A script or a style carries no policy at all, rather than an empty one.
  EXPECT_FALSE(script->content_security_policy.has_value());

  std::optional<ServedAsset> style = service.lookup("/assets/index-EfGh5678.css");
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->bytes, kStyle);
  EXPECT_EQ(style->content_type, "text/css");
  EXPECT_FALSE(style->content_security_policy.has_value());
}

TEST(AssetServiceTest, PagePolicyAddsBothHashListsAfterSelf) {
  TestAssets files(std::vector<testing::TestFile>{{"/index.html", "<p>x</p>"}});
  AssetSet set = files.set();
  set.script_hashes = {"'sha256-every'"};
  // The hashes of /other.html must not appear in the policy of /index.html. The list common to the
  // pages comes first, then the page's own.
  set.page_script_hashes = {{"/index.html", {"'sha256-own'"}}, {"/other.html", {"'sha256-no'"}}};
  AssetService service(set, "default-src 'self'; script-src 'self'; img-src 'self'");
  EXPECT_EQ(service.policy_for_page("/index.html"),
            "default-src 'self'; script-src 'self' 'sha256-every' 'sha256-own'; img-src 'self'");
  // The path is matched with or without its leading slash.
  EXPECT_EQ(service.policy_for_page("index.html"),
            "default-src 'self'; script-src 'self' 'sha256-every' 'sha256-own'; img-src 'self'");
  // The request is "/", yet the hashes of /index.html are added: the policy follows the path
  // served, not the one asked for.
  EXPECT_EQ(service.lookup("/")->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-every' 'sha256-own'; img-src 'self'");
}

TEST(AssetServiceTest, PolicyHashesGoIntoScriptSrcOnly) {
  const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string policy;
    std::string expected;
  };
  // The hashes go in before the directive's closing semicolon, and the policy's own spacing is
  // kept. script-src-elem only begins like script-src and is left alone. A policy without
  // script-src gains none, and an empty one stays empty.
  const std::vector<Case> cases = {
      {"script-src 'self'", "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"default-src 'self';script-src 'self';",
       "default-src 'self';script-src 'self' 'sha256-a' "
       "'sha256-b';"},
      {"script-src-elem 'self'; default-src 'self'", "script-src-elem 'self'; default-src 'self'"},
      {"default-src 'self'", "default-src 'self'"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_with_script_hashes(c.policy, hashes), c.expected) << c.policy;
  }
}

TEST(AssetServiceTest, ContentTypesFollowTheExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  // The type comes from what follows the last dot of the file name, compared with case. So
  // archive.tar.gz counts as gz, which has no type here, and page.HTML is not html. A name that
  // only starts with a dot, as /.js, has no extension, and a dot in a directory name does not
  // count.
  const std::vector<Case> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-AbCd1234.js", "text/javascript"},
      {"/assets/index-EfGh5678.css", "text/css"},
      {"/a.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/font.woff2", "font/woff2"},
      {"/notes.txt", "text/plain"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/page.HTML", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// A stream that does not decode to exactly its stated size must end the process instead of serving
// the page. GoogleTest runs suites named with DeathTest before the others, while few threads
// exist.
TEST(AssetServiceDeathTest, AStreamOfAnotherSizeStopsTheProgram) {
  TestAssets files(std::vector<testing::TestFile>{{"/index.html", "<p>dix octets</p>"}});
  AssetSet longer = files.set();
  // The page is 17 bytes long, so the two sets claim 18 and 16 for an intact stream.
  longer.assets[0].decoded_size += 1;
  AssetSet shorter = files.set();
  shorter.assets[0].decoded_size -= 1;
  AssetSet damaged = files.set();
  // Halves a copy, because the stream in `files` is also used by the other two sets. It is
  // assigned after the resize, so the asset gets the shorter length.
  std::vector<std::uint8_t> bytes(damaged.assets[0].brotli.begin(), damaged.assets[0].brotli.end());
  bytes.resize(bytes.size() / 2);
  damaged.assets[0].brotli = bytes;
  for (AssetSet* set : {&longer, &shorter, &damaged}) {
    // Built outside EXPECT_DEATH, so a set with a bad stream must still construct; the mismatch
    // may only stop the program at lookup.
    AssetService service(*set, kPolicy);
    // The lookup dies in a child process, which lets the loop go on to the next set. The text is
    // searched for in the child's error output and names the asset.
    EXPECT_DEATH((void)service.lookup("/index.html"), "erreur fatale : ressource /index.html");
  }
}

}  // namespace
}  // namespace velto::webview
