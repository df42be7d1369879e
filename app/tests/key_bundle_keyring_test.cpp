// The key bundle on a real gnome-keyring in a private session (each case in a session of its
// own, see velto_session_test), checked with secret-tool, which reads and writes the same
// entries on its own. The failure cases run the probe in nested sessions without a bus,
// without a service, or with a keyring that was not unlocked.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/testing/sample_key_bundle.h"
#include "app/testing/scratch_environment.h"
#include "drive-core/base/testing/child_process.h"
#include "platform/credentials/secret_service_store.h"
#include "platform/credentials/testing/secret_tool.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using credentials::SecretServiceStore;
using credentials::testing::secret_tool;
using testing::key_bundle_text;
using testing::loaded_key_bundle_text;
using testing::sample_key_bundle;
using testing::ScratchEnvironment;
using testing::write_key_file;
using velto::testing::ChildProcess;

ChildProcess::Outcome lookup(std::string_view service, std::string_view user) {
  return secret_tool({"lookup", "service", std::string(service), "username", std::string(user)});
}

void store_with_secret_tool(std::string_view user, const std::string& secret) {
  auto stored = secret_tool(
      {"store", "--label=x", "service", "Velto-Drive", "username", std::string(user)}, secret);
  ASSERT_EQ(stored.status, 0) << stored.error;
}

TEST(KeyBundleKeyring, StoredAs194LowerCaseHexCharactersAndLoadedBack) {
  ScratchEnvironment environment;
  SecretServiceStore store;
  const auto bundle = sample_key_bundle(0x11);
  const fs::path key_file = write_key_file("demo", key_bundle_text(sample_key_bundle(0x55)));
  ASSERT_TRUE(store_key_bundle(store, "demo", bundle));
  EXPECT_FALSE(fs::exists(key_file));  // a good store removes it

  auto found = lookup("Velto-Drive", "demo");
  ASSERT_EQ(found.status, 0) << found.error;
  EXPECT_TRUE(std::regex_match(found.output, std::regex("01[0-9a-f]{192}"))) << found.output;
  EXPECT_EQ(found.output, key_bundle_text(bundle));
  auto loaded = load_key_bundle(store, "demo");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(crypto::bundle_to_bytes(*loaded), crypto::bundle_to_bytes(bundle));
}

TEST(KeyBundleKeyring, EntriesWrittenByOthersLoadAsTheyAreOrNotAtAll) {
  ScratchEnvironment environment;
  SecretServiceStore store;
  const std::string good = key_bundle_text(sample_key_bundle(0x11));
  const std::string from_file = key_bundle_text(sample_key_bundle(0x55));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what, secret;
    std::optional<std::string> loaded;
  };
  const Case cases[] = {
      {"upper case", upper, good},
      {"trailing line break", good + "\n", good},
      {"193 characters", good.substr(0, 193), std::nullopt},
      {"a character that is not hexadecimal", good.substr(0, 192) + "0z", std::nullopt},
  };
  for (const Case& c : cases) {
    store_with_secret_tool("demo", c.secret);
    write_key_file("demo", from_file);
    EXPECT_EQ(loaded_key_bundle_text(store, "demo"), c.loaded) << c.what;
  }
}

TEST(KeyBundleKeyring, WithoutAnEntryTheKeyFileLoadsAndStays) {
  ScratchEnvironment environment;
  SecretServiceStore store;
  const std::string good = key_bundle_text(sample_key_bundle(0x22));
  const fs::path key_file = write_key_file("demo", good + "\n");
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), good);
  EXPECT_TRUE(fs::exists(key_file));
}

TEST(KeyBundleKeyring, TwoProfilesKeepTwoEntries) {
  ScratchEnvironment environment;
  SecretServiceStore store;
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle(0x11)));
  environment.set("DRIVEVELTO_PROFILE", "work");
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle(0x44)));
  EXPECT_EQ(lookup("Velto-Drive", "demo").output, key_bundle_text(sample_key_bundle(0x11)));
  EXPECT_EQ(lookup("Velto-Drive-work", "demo").output, key_bundle_text(sample_key_bundle(0x44)));
  auto search = secret_tool({"search", "--all", "service", "Velto-Drive-work"});
  EXPECT_NE(search.output.find("label = demo.Velto-Drive-work\n"), std::string::npos)
      << search.output;

  ASSERT_TRUE(delete_key_bundle(store, "demo"));  // the profile's entry only
  EXPECT_NE(lookup("Velto-Drive-work", "demo").status, 0);
  EXPECT_EQ(lookup("Velto-Drive", "demo").output, key_bundle_text(sample_key_bundle(0x11)));
}

TEST(KeyBundleKeyring, DeletingNothingReportsNothing) {
  ScratchEnvironment environment;
  SecretServiceStore store;
  EXPECT_TRUE(delete_key_bundle(store, "personne"));
  const fs::path key_file = write_key_file("demo", "x");
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle()));
  write_key_file("demo", "x");
  ASSERT_TRUE(delete_key_bundle(store, "demo"));
  EXPECT_NE(lookup("Velto-Drive", "demo").status, 0);
  EXPECT_FALSE(fs::exists(key_file));
}

// The probe's lines in a nested session made by `session_options`.
std::string probe_in_session(const std::vector<std::string>& session_options) {
  std::vector<std::string> argv = {"/bin/bash", VELTO_TEST_SESSION_SCRIPT};
  argv.insert(argv.end(), session_options.begin(), session_options.end());
  argv.insert(argv.end(), {"--", VELTO_KEY_BUNDLE_PROBE, "demo"});
  // A call waiting for a prompt nobody can answer would end at the deadline, not here.
  auto outcome = ChildProcess::run(argv, {}, std::chrono::seconds(60));
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  return outcome.output;
}

TEST(KeyBundleKeyring, WhenTheStoreCannotServeTheKeyFileStaysAndServes) {
  const std::string no_service =
      "Couldn't access platform secure storage: The name org.freedesktop.secrets was not "
      "provided by any .service files";
  const std::string no_bus =
      "Couldn't access platform secure storage: Could not connect: No such file or directory";
  auto failing = [](const std::string& store_error, const std::string& delete_outcome) {
    return "load: key file\nstore: error: " + store_error +
           "\nkey file: kept\nload: key file\ndelete: " + delete_outcome + "\n";
  };
  struct Case {
    std::vector<std::string> session;
    std::string lines;
  };
  const Case cases[] = {
      {{"--keyring=none"}, failing(no_service, "error: " + no_service)},
      {{"--bus=unreachable"}, failing(no_bus, "error: " + no_bus)},
      // A keyring that exists but was not unlocked, and no prompt can be shown.
      {{"--keyring=locked"},
       failing("Platform secure storage failure: Cannot create an item in a locked collection",
               "ok")},
      // A daemon without any keyring: there is no default collection.
      {{"--keyring=empty"}, failing("No matching entry found in secure storage", "ok")},
      // And where it can, the entry wins and the key file goes.
      {{}, "load: key file\nstore: ok\nkey file: gone\nload: entry\ndelete: ok\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_in_session(c.session), c.lines) << (c.session.empty() ? "" : c.session[0]);
  }
}

}  // namespace
}  // namespace velto::app
