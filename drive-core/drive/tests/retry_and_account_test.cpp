// The transfer retry rule, and the account record and web hand-off.
#include <gtest/gtest.h>

#include "drive-core/api/api_error.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/hkdf.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/account.h"
#include "drive-core/drive/transfer_retry.h"
#include "drive_fixture.h"

namespace velto::drive::testing {
namespace {

using namespace std::chrono_literals;
using api::ApiError;

// Checks the rule that decides which failed requests are tried again and after what wait, then the
// account record and the hand-off of the key bundle to the web. The retry tests pass with_retry a
// scripted call and a wait function that records instead of sleeping, so they take no real time.
// The account and hand-off tests run against the development service, and the hand-off test opens
// the sealed bundle itself to show that the fragment and the posted body fit together.
ApiError http(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return ApiError::Http{status, "CODE", "message", retry_after};
}

TEST(WithRetry, WaitsAndGivesUpAsTheRuleSays) {
  struct Case {
    std::string name;
    std::vector<ApiError> failures;  // then success, unless as many as the attempts
    std::vector<std::chrono::milliseconds> waits;
    bool succeeds;
  };
  const ApiError network = ApiError::Network{"refusé"};
  // Waits double from one second, and five attempts give at most four waits, since nothing follows
  // the last failure. A delay sent by the service replaces the doubling: 3 gives 3000 ms, 120 is
  // cut to 30000 ms, and 0 is still a wait, of 0 ms. Network errors, 408, 429 and the 5xx used
  // here are tried again, while 401, 404, 409 and a failed sign-in end at once.
  const std::vector<Case> cases = {
      {"quatre 503 puis succès",
       {http(503), http(503), http(503), http(503)},
       {1000ms, 2000ms, 4000ms, 8000ms},
       true},
      {"cinq 500",
       {http(500), http(500), http(500), http(500), http(500)},
       {1000ms, 2000ms, 4000ms, 8000ms},
       false},
      {"429 avec délai 3", {http(429, 3)}, {3000ms}, true},
      {"délai plafonné", {http(503, 120)}, {30000ms}, true},
      {"délai nul", {http(503, 0)}, {0ms}, true},
      {"408 réessayé", {http(408)}, {1000ms}, true},
      {"réseau réessayé", {network, network}, {1000ms, 2000ms}, true},
      {"404 final", {http(404)}, {}, false},
      {"409 final", {http(409)}, {}, false},
      {"401 final", {http(401)}, {}, false},
      {"session impossible", {ApiError::Other{"Réponse de connexion invalide"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::vector<std::chrono::milliseconds> waits;
    auto result = with_retry(
        kRequestAttempts,
        [&]() -> std::expected<int, ApiError> {
          // Hands out the scripted failures in order and then succeeds. The count also takes in
          // the successful call, but it is compared only where the rule fails.
          if (calls < c.failures.size()) return std::unexpected(c.failures[calls++]);
          ++calls;
          return 7;
        },
        [&](std::chrono::milliseconds d, std::stop_token) {
          waits.push_back(d);
          return true;
        });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      // The last error, unchanged.
      EXPECT_EQ(result.error(), c.failures[calls - 1]);
      // A final error must stop the rule at that very call: for the 404 case this means one call
      // and no wait.
      EXPECT_EQ(calls, c.failures.size());
    }
  }
}

TEST(WithRetry, AStopEndsTheRuleWithoutAnotherAttempt) {
  std::stop_source stop;
  std::size_t calls = 0;
  auto result = with_retry(
      kRequestAttempts,
      [&]() -> std::expected<int, ApiError> {
        ++calls;
        return std::unexpected(http(503));
      },
      [&](std::chrono::milliseconds, std::stop_token) {
        // The stop arrives during the first wait, and the false returned reports that the wait was
        // cut short.
        stop.request_stop();
        return false;
      },
      stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(calls, 1u);
  // The caller gets the cancellation error and not the 503 that led to the wait, so a stopped
  // transfer is not mistaken for a service failure.
  EXPECT_EQ(result.error(), ApiError(ApiError::Network{std::string(api::kRequestCancelled)}));
}

TEST_F(DriveTest, TheAccountRecordIsReturnedUnchanged) {
  // One stored file of ten bytes, for the usage to count.
  ASSERT_TRUE(records().put_file({.file_id = crypto::new_uuid_string(),
                                  .folder_id = root_id(),
                                  .size = 10,
                                  .chunk_count = 1}));
  auto account = fetch_account(drive());
  ASSERT_TRUE(account);
  // The plan limits are read from the store's own settings, so the expected record follows the
  // service's defaults if they change.
  const ds::StoreSettings& store = service().store().settings();
  EXPECT_EQ(*account, (json::Value{{"user_id", seeded().user_id},
                                   {"username", kUser},
                                   {"usage", {{"used_bytes", 10u}, {"file_count", 1u}}},
                                   {"plan",
                                    {{"name", store.plan_name},
                                     {"max_bytes", store.max_bytes},
                                     {"max_files", store.max_files}}}}));
}

TEST_F(DriveTest, AHandOffSealsTheBundleForTheSecretInTheFragment) {
  auto fragment = create_handoff(drive());
  ASSERT_TRUE(fragment) << fragment.error().chain_text();
  // A second hand-off for the same user must differ, which shows that the id and secret are not
  // reused.
  auto again = create_handoff(drive());
  ASSERT_TRUE(again);
  EXPECT_NE(*fragment, *again);

  // "handoff={36-character id}.{43 characters of URL-safe base64}"
  ASSERT_TRUE(fragment->starts_with("handoff="));
  // The prefix takes 8 characters and the id 36, which puts the dot at index 44 and the secret
  // from 45 on.
  const std::string id = fragment->substr(8, 36);
  ASSERT_EQ((*fragment)[44], '.');
  const std::string secret_text = fragment->substr(45);
  ASSERT_EQ(secret_text.size(), 43u);
  EXPECT_EQ(secret_text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Decode the URL-safe form through the standard decoder.
  std::string standard = secret_text;
  // The two alphabets differ in two characters, and 43 characters need one "=" to reach a multiple
  // of four: 43 characters carry the 256 bits of a 32-byte secret.
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  auto secret = crypto::b64_decode(standard + "=");
  ASSERT_TRUE(secret);

  // Both hand-offs were posted, so the first entry is the one that belongs to the fragment being
  // checked.
  auto posts = service().log().matching("POST", "/v1/auth/handoff");
  ASSERT_EQ(posts.size(), 2u);
  auto body = json::parse_value(posts[0].body).value();
  EXPECT_EQ(body["handoff_id"], id);
  // The service gets the sealed bundle and the id. The secret must stay in the fragment, or the
  // service could open the bundle.
  EXPECT_EQ(posts[0].body.find(secret_text), std::string::npos);
  auto sealed = crypto::b64_decode(body["sealed"].get<std::string>()).value();
  // The plain bundle is 97 bytes, as checked after opening, so sealing adds 40.
  EXPECT_EQ(sealed.size(), 137u);
  const std::string aad = handoff_message(id, kUser);
  // The label, the id and the user name joined by newlines, 57 bytes in all. The bundle opens only
  // with this exact text, which ties it to one hand-off and one user.
  EXPECT_EQ(aad.size(), 14u + 1 + 36 + 1 + 5);
  EXPECT_EQ(aad, std::string(crypto::kHandoffLabel) + "\n" + id + "\nalice");
  // The sealing key is derived from the secret with the same label, so whoever reads the fragment
  // can compute it without anything further from the service.
  auto key = crypto::hkdf_key(*secret, as_bytes(crypto::kHandoffLabel));
  auto opened = crypto::aead_open(key, as_bytes(aad), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 97u);
  EXPECT_EQ((*opened)[0], 1);

  // A refused hand-off gives its error and no fragment.
  fault("POST", "/v1/auth/handoff", ds::Fault{.status = 500, .code = "STORAGE_BUSY"});
  auto refused = create_handoff(drive());
  ASSERT_FALSE(refused);
  EXPECT_EQ(api::api_error_code(refused.error()), "STORAGE_BUSY");
}

}  // namespace
}  // namespace velto::drive::testing
