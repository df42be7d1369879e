// The key bundle over an in-memory credential store: its text, the entries it reads, the key
// file it falls back on, and what storing and deleting leave behind.
#include "app/key_bundle_storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/folders.h"
#include "app/testing/sample_key_bundle.h"
#include "app/testing/scratch_environment.h"
#include "platform/credentials/testing/memory_credential_store.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using credentials::testing::MemoryCredentialStore;
using testing::key_bundle_text;
using testing::loaded_key_bundle_text;
using testing::sample_key_bundle;
using testing::ScratchEnvironment;
using testing::write_key_file;

// Writes straight into the map, past store_key_bundle's encoding, so a test can plant text that
// call would not produce. The service name has no profile, so the entry is found only while none
// is set.
void put_entry(MemoryCredentialStore& store, std::string_view user, std::string secret) {
  store.entries[{"Velto-Drive", std::string(user)}] = {"x", std::move(secret)};
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xff, 0xa5, 0x10}), "000fffa510");
  std::string out = "avant:";
  // This form appends and leaves what `out` already holds.
  hex_encode(Bytes{0xab}, out);
  EXPECT_EQ(out, "avant:ab");

  EXPECT_EQ(hex_decode("000FffA510"), (Bytes{0x00, 0x0f, 0xff, 0xa5, 0x10}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  // Decoding is strict: no odd length, blank, sign or prefix. "0x00" and "-1" have an even length
  // and fail on their characters. Trimming is left to the loading of the bundle.
  for (std::string_view bad : {"abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
}

TEST(KeyBundleStorage, StoredThenLoadedGivesTheSame97Bytes) {
  ScratchEnvironment environment;
  MemoryCredentialStore store;
  const auto bundle = sample_key_bundle(0x11);
  ASSERT_TRUE(store_key_bundle(store, "demo", bundle));
  ASSERT_EQ(store.entries.size(), 1u);
  const auto& [key, entry] = *store.entries.begin();
  EXPECT_EQ(key, (std::pair<std::string, std::string>{"Velto-Drive", "demo"}));
  EXPECT_EQ(entry.label, "demo.Velto-Drive");
  // "01" and 192 more digits make 194 characters, which are the 97 bytes checked below;
  // regex_match has to cover the whole text.
  EXPECT_TRUE(std::regex_match(entry.secret, std::regex("01[0-9a-f]{192}"))) << entry.secret;
  auto loaded = load_key_bundle(store, "demo");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(crypto::bundle_to_bytes(*loaded), crypto::bundle_to_bytes(bundle));
  EXPECT_EQ(crypto::bundle_to_bytes(*loaded).size(), 97u);
}

// The key file holds a different bundle (0x55) from the entry (0x11), so the text loaded shows
// which one served. An entry with readable but bad text gives nothing instead of falling back on
// the file.
TEST(KeyBundleStorage, AnEntryIsReadAsItIsOrNotAtAllEvenWithAGoodKeyFile) {
  ScratchEnvironment environment;
  const std::string good = key_bundle_text(sample_key_bundle(0x11));
  const std::string from_file = key_bundle_text(sample_key_bundle(0x55));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string version_2 = good;
  // Turns the leading byte 01 into 02 and keeps 194 hexadecimal digits, so only the version can
  // cause the refusal.
  version_2[1] = '2';
  struct Case {
    std::string what, secret;
    std::optional<std::string> loaded;
  };
  // Trimming works on the ends only and goes beyond ASCII, as the multi-byte blanks show. The
  // decoded length must be exact: 192 characters are 96 bytes and 196 are 98, both refused though
  // valid hexadecimal. 193 characters cannot be paired.
  const Case cases[] = {
      {"as stored", good, good},
      {"upper case", upper, good},
      {"trailing line break", good + "\n", good},
      {"white space around", " \t\r\n" + good + "\xe3\x80\x80\xc2\xa0", good},
      {"193 characters", good.substr(0, 193), std::nullopt},
      {"192 characters", good.substr(0, 192), std::nullopt},
      {"a character that is not hexadecimal", good.substr(0, 193) + "g", std::nullopt},
      {"white space inside", good.substr(0, 100) + " " + good.substr(100), std::nullopt},
      {"98 bytes", good + "00", std::nullopt},
      {"version 2", version_2, std::nullopt},
      {"empty", "", std::nullopt},
      // Not UTF-8: the store gives no text, as if there were no entry.
      {"not UTF-8", "\xff" + good, from_file},
  };
  for (const Case& c : cases) {
    MemoryCredentialStore store;
    put_entry(store, "demo", c.secret);
    write_key_file("demo", from_file);
    EXPECT_EQ(loaded_key_bundle_text(store, "demo"), c.loaded) << c.what;
  }
}

TEST(KeyBundleStorage, TheKeyFileServesOnlyWhenTheStoreHasNoUsableText) {
  ScratchEnvironment environment;
  const std::string good = key_bundle_text(sample_key_bundle(0x22));
  MemoryCredentialStore store;
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), std::nullopt);  // neither

  write_key_file("demo", good + "\n");
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), good);
  EXPECT_TRUE(fs::exists(key_file_path("demo").value()));  // it stays until a store succeeds

  // A failed read is treated like a missing entry, so loading hides the error and goes on to the
  // file.
  store.failures.read = credentials::unreachable_store_error("Could not connect");
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), good);  // a store that cannot be asked
  store.failures.read.reset();

  // One digit short, not UTF-8, and empty. The store answers again but has no entry, so the file
  // alone decides, and a bad one gives no bundle.
  for (std::string bad : {good.substr(1), "\xff\xfe" + good, std::string()}) {
    write_key_file("demo", bad);
    EXPECT_EQ(loaded_key_bundle_text(store, "demo"), std::nullopt) << bad;
  }
  // A user name that cannot be a file name has no key file.
  EXPECT_EQ(loaded_key_bundle_text(store, "../demo"), std::nullopt);
}

// The key file may be the only remaining copy of the bundle, so it goes only once the entry has
// been written. The steps go from a failing store, through a refused name, to a success.
TEST(KeyBundleStorage, AGoodStoreRemovesTheKeyFileAFailedOneKeepsIt) {
  ScratchEnvironment environment;
  const auto bundle = sample_key_bundle(0x33);
  const fs::path key_file = key_file_path("demo").value();
  MemoryCredentialStore store;

  write_key_file("demo", key_bundle_text(bundle));
  store.failures.write = credentials::unreachable_store_error("Could not connect");
  auto failed = store_key_bundle(store, "demo", bundle);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(),
            "Couldn't access platform secure storage: Could not connect");
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_TRUE(store.entries.empty());

  store.failures.write.reset();
  // One character over the limit of 513; no failure is injected now, so the length alone causes
  // the refusal.
  const std::string too_long(514, 'a');
  auto refused = store_key_bundle(store, too_long, bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "Attribute '" + too_long + "' is longer than platform limit of 513 chars");
  EXPECT_TRUE(store.entries.empty());

  ASSERT_TRUE(store_key_bundle(store, "demo", bundle));
  EXPECT_FALSE(fs::exists(key_file));
  ASSERT_TRUE(store_key_bundle(store, "demo", bundle));  // no key file: nothing to delete
}

// The profile is part of the service name, so one user gets separate entries. It is read at each
// call: changing the variable between calls is enough to switch entries.
TEST(KeyBundleStorage, TwoProfilesKeepTwoEntries) {
  ScratchEnvironment environment;
  MemoryCredentialStore store;
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle(0x11)));
  environment.set("DRIVEVELTO_PROFILE", "work");
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle(0x44)));
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries.at({"Velto-Drive-work", "demo"}).label, "demo.Velto-Drive-work");
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), key_bundle_text(sample_key_bundle(0x44)));
  environment.set("DRIVEVELTO_PROFILE", std::nullopt);
  EXPECT_EQ(loaded_key_bundle_text(store, "demo"), key_bundle_text(sample_key_bundle(0x11)));
}

TEST(KeyBundleStorage, DeletingRemovesBothAndReportsTheStoresFailure) {
  ScratchEnvironment environment;
  MemoryCredentialStore store;
  EXPECT_TRUE(delete_key_bundle(store, "demo"));  // nothing to delete: nothing to say

  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle()));
  // Has to follow the store, which would have removed the file. Its content is no bundle, as
  // deleting does not depend on what the file holds.
  write_key_file("demo", "x");
  ASSERT_TRUE(delete_key_bundle(store, "demo"));
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(fs::exists(key_file_path("demo").value()));

  // The store refuses: the key file goes all the same, and the caller hears of the entry.
  ASSERT_TRUE(store_key_bundle(store, "demo", sample_key_bundle()));
  write_key_file("demo", "x");
  store.failures.remove = credentials::store_failure_error("Cannot delete a locked item");
  auto deleted = delete_key_bundle(store, "demo");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().chain_text(),
            "Platform secure storage failure: Cannot delete a locked item");
  EXPECT_FALSE(fs::exists(key_file_path("demo").value()));
  // The entry that could not be removed is still there, so the returned error matches the state
  // left behind.
  EXPECT_EQ(store.entries.size(), 1u);
}

}  // namespace
}  // namespace velto::app
