// The Secret Service store on a real gnome-keyring in a private session (every case runs in a
// session of its own, see velto_session_test), checked against secret-tool, which reads and
// writes the same entries on its own. The failure cases run the probe in nested sessions
// without a bus, without a service, or with a keyring that was not unlocked.
#include "platform/credentials/secret_service_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive-core/base/testing/child_process.h"
#include "platform/credentials/testing/secret_tool.h"

namespace velto::credentials {
namespace {

using testing::secret_tool;
using velto::testing::ChildProcess;

TEST(SecretServiceStore, StoresTextOtherProgramsFindUnderTheSchemaAndLabel) {
  SecretServiceStore store;
  const CredentialKey key{"Velto-Drive", "demo"};
  const std::string secret = "01" + std::string(192, 'a');
  ASSERT_TRUE(store.write(key, secret));

  auto read = store.read(key);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->value_or("<none>"), secret);

  auto lookup = secret_tool({"lookup", "service", "Velto-Drive", "username", "demo"});
  EXPECT_EQ(lookup.status, 0) << lookup.error;
  EXPECT_EQ(lookup.output, secret);
  auto search = secret_tool({"search", "--all", "service", "Velto-Drive", "username", "demo"});
  EXPECT_NE(search.output.find("label = demo.Velto-Drive\n"), std::string::npos) << search.output;
  EXPECT_NE(search.output.find("schema = fr.drivevelto.client.KeyBundle\n"), std::string::npos)
      << search.output;
}

TEST(SecretServiceStore, WritingAgainReplacesTheSecretOfTheOneEntry) {
  SecretServiceStore store;
  const CredentialKey key{"Velto-Drive", "demo"};
  ASSERT_TRUE(store.write(key, "first"));
  ASSERT_TRUE(store.write(key, "second"));
  EXPECT_EQ(store.read(key).value().value_or("<none>"), "second");
  auto search = secret_tool({"search", "--all", "service", "Velto-Drive", "username", "demo"});
  std::size_t items = 0;
  for (std::size_t at = 0; (at = search.output.find("\nlabel = ", at)) != std::string::npos; ++at) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << search.output;
}

TEST(SecretServiceStore, ReadsEntriesWrittenByOtherProgramsAsTheyAre) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"01ABCDEF\n", "01ABCDEF\n"},  // the caller trims and reads either case
      {"  01ab  ", "  01ab  "},
      {"\xff\xfe"
       "01",
       std::nullopt},  // not UTF-8: no text
  };
  SecretServiceStore store;
  for (const Case& c : cases) {
    auto stored =
        secret_tool({"store", "--label=x", "service", "Velto-Drive", "username", "demo"}, c.stored);
    ASSERT_EQ(stored.status, 0) << stored.error;
    auto read = store.read({"Velto-Drive", "demo"});
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, c.read);
  }
}

TEST(SecretServiceStore, KeepsOneEntryPerServiceAndAccount) {
  SecretServiceStore store;
  const CredentialKey plain{"Velto-Drive", "demo"};
  const CredentialKey work{"Velto-Drive-work", "demo"};
  const CredentialKey other{"Velto-Drive", "autre"};
  ASSERT_TRUE(store.write(plain, "a"));
  ASSERT_TRUE(store.write(work, "b"));
  ASSERT_TRUE(store.write(other, "c"));
  ASSERT_TRUE(store.remove(plain));
  EXPECT_EQ(store.read(plain).value(), std::nullopt);
  EXPECT_EQ(store.read(work).value(), "b");
  EXPECT_EQ(store.read(other).value(), "c");
}

TEST(SecretServiceStore, RemovingAMissingEntrySucceeds) {
  SecretServiceStore store;
  const CredentialKey key{"Velto-Drive", "demo"};
  EXPECT_TRUE(store.remove(key));
  EXPECT_EQ(store.read(key).value(), std::nullopt);
  ASSERT_TRUE(store.write(key, "a"));
  EXPECT_TRUE(store.remove(key));
  EXPECT_NE(secret_tool({"lookup", "service", "Velto-Drive", "username", "demo"}).status, 0);
}

// The probe's answers to `operations`, one line each, in a nested session made by
// `session_options`.
std::string probe_in_session(const std::vector<std::string>& session_options,
                             const std::vector<std::string>& operations) {
  std::vector<std::string> argv = {"/bin/bash", VELTO_TEST_SESSION_SCRIPT};
  argv.insert(argv.end(), session_options.begin(), session_options.end());
  argv.push_back("--");
  argv.push_back(VELTO_CREDENTIAL_PROBE);
  argv.insert(argv.end(), operations.begin(), operations.end());
  // A call that waited for a prompt nobody can answer would end at the deadline, not here.
  auto outcome = ChildProcess::run(argv, {}, std::chrono::seconds(30));
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  return outcome.output;
}

TEST(SecretServiceStore, FailsPromptlyWithTheStoresTextWhenItCannotServe) {
  const std::string no_service =
      "error: Couldn't access platform secure storage: The name org.freedesktop.secrets was not "
      "provided by any .service files\n";
  const std::string no_bus =
      "error: Couldn't access platform secure storage: Could not connect: No such file or "
      "directory\n";
  const std::vector<std::string> every_operation = {"write",       "Velto-Drive", "demo", "01ab",
                                                    "read",        "Velto-Drive", "demo", "remove",
                                                    "Velto-Drive", "demo"};
  const std::string too_long(514, 'a');
  struct Case {
    std::vector<std::string> session;
    std::vector<std::string> operations;
    std::string answers;
  };
  const Case cases[] = {
      {{"--keyring=none"}, every_operation, no_service + no_service + no_service},
      {{"--bus=unreachable"}, every_operation, no_bus + no_bus + no_bus},
      // The length is refused before the store is reached.
      {{"--bus=unreachable"},
       {"write", "Velto-Drive", too_long, "01ab"},
       "error: Attribute '" + too_long + "' is longer than platform limit of 513 chars\n"},
      // A keyring that exists but was not unlocked, and no prompt can be shown.
      {{"--keyring=locked"},
       {"write", "Velto-Drive", "demo", "01ab"},
       "error: Platform secure storage failure: Cannot create an item in a locked collection\n"},
      // An entry stored while the keyring was unlocked, then found locked: removing it fails
      // instead of reporting success while the secret stays; reading it finds no text.
      {{"--keyring=locked",
        "--unlocked-first='" VELTO_CREDENTIAL_PROBE "' write Velto-Drive demo 01ab"},
       {"remove", "Velto-Drive", "demo", "read", "Velto-Drive", "demo"},
       "error: Platform secure storage failure: Cannot delete a locked item\nnone\n"},
      // A keyring daemon without any keyring: there is no default collection to store into.
      {{"--keyring=empty"},
       {"write", "Velto-Drive", "demo", "01ab"},
       "error: No matching entry found in secure storage\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_in_session(c.session, c.operations), c.answers)
        << c.session[0] << " " << c.operations[0];
  }
}

}  // namespace
}  // namespace velto::credentials
