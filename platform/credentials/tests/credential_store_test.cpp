// What every store does before it reaches its backend: the account's length limit and the label.
#include <gtest/gtest.h>

#include <string>

#include "platform/credentials/testing/memory_credential_store.h"

namespace velto::credentials {
namespace {

TEST(CredentialStore, RefusesAccountsOverTheLimitInBytesBeforeStoring) {
  // "é" takes two bytes in UTF-8, so 256 of them make 512 bytes: one more byte reaches the limit
  // of 513, a second passes it.
  std::string e_acute_256;
  for (int i = 0; i < 256; ++i) e_acute_256 += "é";
  struct Case {
    std::string account;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(513, 'a'), true},
      {std::string(514, 'a'), false},
      {e_acute_256 + "a", true},   // 257 characters, 513 bytes
      {e_acute_256 + "é", false},  // 257 characters, 514 bytes
  };
  for (const Case& c : cases) {
    // A new store for each case, so that the entry count below reflects this write alone: 1 when
    // accepted, 0 when refused.
    testing::MemoryCredentialStore store;
    auto written = store.write({"Velto-Drive", c.account}, "01ab");
    EXPECT_EQ(written.has_value(), c.accepted) << c.account.size() << " bytes";
    EXPECT_EQ(store.entries.size(), c.accepted ? 1u : 0u);
    if (!written) {
      EXPECT_EQ(written.error().chain_text(),
                "Attribute '" + c.account + "' is longer than platform limit of 513 chars");
    }
  }
}

TEST(CredentialStore, LabelsEntriesByAccountThenService) {
  testing::MemoryCredentialStore store;
  ASSERT_TRUE(store.write({"Velto-Drive-work", "demo"}, "01ab"));
  // The label reverses the key's order, account before service. at() throws when nothing is stored
  // under exactly this key, which also fails the test.
  EXPECT_EQ(store.entries.at({"Velto-Drive-work", "demo"}).label, "demo.Velto-Drive-work");
}

}  // namespace
}  // namespace velto::credentials
