// The compiled-in settings, value by value.
#include "app/config/app_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/config/embedded_assets.h"

namespace velto::config {
namespace {

using ::testing::ElementsAre;

// Built on the first call and kept for the whole run, so the tests read one record and the
// references they take into it stay valid.
const AppContext& context() {
  static const AppContext built = app_context();
  return built;
}

TEST(AppContextTest, HoldsTheProgramsSettings) {
  const AppContext& c = context();
  EXPECT_EQ(c.product_name, "Velto-Drive");
  EXPECT_EQ(c.version, "0.2.1");
  // The literal pins the number itself; this line ties the record to the program's constant, so
  // raising the version in one place alone fails here.
  EXPECT_EQ(c.version, kProgramVersion);
  EXPECT_EQ(c.semantic_version, (SemanticVersion{.major = 0, .minor = 2, .patch = 1}));
  EXPECT_EQ(c.identifier, "fr.drivevelto.client");
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data:; connect-src ipc: http://ipc.localhost");
  // The count guards the literal above: its halves hold 81 and 51 characters, so a space lost at
  // the join, here and in the setting alike, still fails.
  EXPECT_EQ(c.content_security_policy.size(), 132u);
  EXPECT_EQ(c.development_server,
            (ParsedUrl{.scheme = "http", .host = "localhost", .port = 1420, .path = "/"}));
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_THAT(c.bundle_icons,
              ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.ico", "icons/icon.png"));
  EXPECT_EQ(c.package.product_name, "Velto-Drive");
  EXPECT_EQ(c.package.version, "0.2.1");
  EXPECT_TRUE(c.package.authors.empty());
  EXPECT_EQ(c.package.description,
            "Velto-Drive pour ordinateur : application (icône de notification, connexion, "
            "réglages)");
  EXPECT_EQ(c.package.package_name, "Orvane");
  // Compares addresses, not contents: the record must point at the embedded table itself, not at
  // an equal copy.
  EXPECT_EQ(c.assets, &embedded_assets());
  EXPECT_EQ(c.permissions.size(), 14u);
  // The hand-written key list in command_allow_list_test.cpp has the same 98 keys, so a change to
  // the grant touches both tests.
  EXPECT_EQ(c.grant.allowed_commands.size(), 98u);
}

TEST(AppContextTest, HasOneHiddenCentredWindowMain) {
  ASSERT_EQ(context().windows.size(), 1u);
  const WindowSettings& w = context().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velto-Drive");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 760);
  EXPECT_EQ(w.height, 640);
  EXPECT_EQ(w.min_width, 560);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.visible);
}

TEST(AppContextTest, UpdaterSettingsAreTheBuildsInTheirOrder) {
  ASSERT_EQ(context().plugins.size(), 1u);
  ASSERT_TRUE(context().plugins.contains("updater"));
  // dump() without an indent gives compact text, so one comparison covers member names, values,
  // nesting and order. The address and key are pasted in unescaped, so a quote or backslash in
  // either build definition would not match.
  EXPECT_EQ(context().plugins.at("updater").dump(),
            std::string(R"({"endpoints":[")") + VELTO_TEST_UPDATE_MANIFEST_URL +
                R"("],"pubkey":")" + VELTO_TEST_UPDATE_PUBKEY +
                R"(","windows":{"installMode":"passive"}})");
}

TEST(AppContextTest, CarriesThePageOfThisBuild) {
  // A file that cannot be opened gives parse() no input, and it throws, so a wrong path fails the
  // test instead of comparing nothing.
  std::ifstream file(VELTO_ASSET_MANIFEST);
  nlohmann::json manifest = nlohmann::json::parse(file);
  const EmbeddedAssets& assets = *context().assets;
  // Has to hold before the loop, which uses one index for both lists.
  ASSERT_EQ(assets.assets.size(), manifest["assets"].size());
  for (std::size_t i = 0; i < assets.assets.size(); ++i) {
    const nlohmann::json& recorded = manifest["assets"][i];
    EXPECT_EQ(assets.assets[i].path, recorded["path"].get<std::string>());
    EXPECT_EQ(assets.assets[i].decoded_size, recorded["size"].get<std::size_t>());
    EXPECT_EQ(assets.assets[i].brotli.size(), recorded["stored_size"].get<std::size_t>());
  }
  EXPECT_EQ(assets.assets[0].path, "/index.html");
  EXPECT_EQ(assets.assets[0].decoded_size, 391u);
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_EQ(assets.script_hashes[0], manifest["script_hashes"][0].get<std::string>());
  EXPECT_EQ(assets.script_hashes[0].size(), 53u);
  ASSERT_EQ(assets.page_script_hashes.size(), 1u);
  EXPECT_EQ(assets.page_script_hashes[0].page, "/index.html");
  EXPECT_TRUE(assets.page_script_hashes[0].script_hashes.empty());
}

// Builds the record a second time through the call that can fail, then compares parts of it with
// the shared one. An error has to be ruled out before the result is dereferenced.
TEST(AppContextTest, TheLargeStackThreadBuildsTheSameRecord) {
  Result<AppContext> built = app_context_on_large_stack();
  ASSERT_TRUE(built.has_value()) << built.error().chain_text();
  EXPECT_EQ(built->version, context().version);
  EXPECT_EQ(built->plugins.at("updater"), context().plugins.at("updater"));
  EXPECT_EQ(built->grant.allowed_commands.size(), 98u);
  EXPECT_EQ(kAppContextStackBytes, 8u * 1024 * 1024);
}

TEST(AppContextTest, SemanticVersionsReadThreeNumbers) {
  struct Case {
    std::string text;
    std::optional<SemanticVersion> version;
  };
  // Three decimal numbers joined by dots are read, so "10.20.30" gives 10, 20 and 30. A leading
  // zero, a sign, a suffix, an empty part or a fourth number gives no value at all, not a partly
  // filled version.
  const std::vector<Case> cases = {
      {"0.2.1", SemanticVersion{0, 2, 1}},
      {"10.20.30", SemanticVersion{10, 20, 30}},
      {"0.0.0", SemanticVersion{0, 0, 0}},
      {"0.2", std::nullopt},
      {"0.2.1.4", std::nullopt},
      {"01.2.1", std::nullopt},
      {"0.2.-1", std::nullopt},
      {"+0.2.1", std::nullopt},
      {"0.2.1-beta", std::nullopt},
      {"0..1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text), c.version) << c.text;
}

TEST(AppContextTest, UrlsAreSplitOrRefused) {
  EXPECT_EQ(parse_url("https://updates.example:8443/desktop/latest.json"),
            (ParsedUrl{.scheme = "https",
                       .host = "updates.example",
                       .port = 8443,
                       .path = "/desktop/latest.json"}));
  // Text that is no address yields an empty optional, not a ParsedUrl with blank fields.
  EXPECT_EQ(parse_url("not an address"), std::nullopt);
  EXPECT_EQ(parse_url(""), std::nullopt);
}

}  // namespace
}  // namespace velto::config
