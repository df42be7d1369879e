/*
 * Exercises the session side of a drive against the development service: opening it, unlocking the
 * account, signing in and renewing the token before or after a request. A typical test scripts the
 * service's next answers with fault(), makes one call, then reads the request log to count what
 * was sent. Opening and signing in store a token in the client; later requests go through a
 * freshness check that signs in again under a lock shared by the drive's callers. Clearing the log
 * between steps matters, because the counts would otherwise include earlier requests.
 */
#include "drive-core/drive/session.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "drive-core/api/api_error.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/account.h"
#include "drive-core/drive/item_keys.h"
#include "drive_fixture.h"

namespace velto::drive::testing {
namespace {

// The default status of 200 makes the client take the answer as a success, so the body itself is
// what gets judged and not an error code.
ds::Fault answer(std::string body, int status = 200) {
  return ds::Fault{.status = status, .body = std::move(body)};
}

TEST_F(DriveTest, OpeningLeavesTheRootKeyCachedAndTheTokenStored) {
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root_folder_id(), root_id());
  EXPECT_EQ(d->user_id(), seeded().user_id);
  // Opening unwraps one key, the root folder's. File keys enter the cache later, when a file is
  // sent for instance.
  EXPECT_EQ(d->folder_key_count(), 1u);
  EXPECT_EQ(d->file_key_count(), 0u);
  EXPECT_EQ(d->cached_folder_key(root_id()), root_folder_key());
  auto token = d->api().current_token();
  ASSERT_TRUE(token);
  // The root folder request carried the token of the verify answer.
  auto root = service().log().matching("GET", "/v1/folders/{id}");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].header("authorization"), "Bearer " + *token);
}

TEST_F(DriveTest, OpeningRefusesAnUnreadableRootFolder) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first four bodies lack a string under wrapped_key in different ways: absent, null, a
  // number, an object. An empty message marks the case whose text only has to differ from theirs.
  const std::vector<Case> cases = {
      {R"({"folder_id":"r"})", "Dossier racine illisible"},
      {R"({"wrapped_key":null})", "Dossier racine illisible"},
      {R"({"wrapped_key":5})", "Dossier racine illisible"},
      {R"({"wrapped_key":{"a":1}})", "Dossier racine illisible"},
      // Not base64: the decoder's own error, not the one above.
      {R"({"wrapped_key":"@@@@"})", ""},
  };
  for (const auto& c : cases) {
    fault("GET", "/v1/folders/{id}", answer(c.body));
    auto d = open_drive(new_client(), std::string(kUser), seeded().bundle);
    ASSERT_FALSE(d) << c.body;
    if (c.message.empty()) {
      EXPECT_NE(d.error().message(), "Dossier racine illisible") << c.body;
    } else {
      EXPECT_EQ(d.error().message(), c.message) << c.body;
    }
  }
}

TEST_F(DriveTest, OpeningWithAnotherRootKeyFailsAfterSigningIn) {
  crypto::KeyBundle wrong = seeded().bundle;
  // The rest of the bundle stays as seeded, so the sign-in goes through and the failure comes from
  // unwrapping the root folder's key.
  wrong.root_key = crypto::SecretKey();
  auto d = open_drive(new_client(), std::string(kUser), wrong);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Déchiffrement impossible (clé ou données incorrectes)");
  EXPECT_EQ(count("POST", "/v1/auth/verify"), 1u);
}

TEST_F(DriveTest, A401ToTheRootFolderEndsTheOpeningWithoutSecondSignIn) {
  fault("GET", "/v1/folders/{id}", ds::Fault{.status = 401, .code = "UNAUTHORIZED"});
  auto d = open_drive(new_client(), std::string(kUser), seeded().bundle);
  ASSERT_FALSE(d);
  EXPECT_EQ(api::api_error_code(d.error()), "UNAUTHORIZED");
  // The one challenge is the opening's own. Had the 401 been handled as authed_request does, by
  // signing in and resending, there would be two.
  EXPECT_EQ(count("POST", "/v1/auth/challenge"), 1u);
}

TEST_F(DriveTest, UnlockGivesTheBundleOrTheCredentialsError) {
  auto client = new_client();
  auto bundle = unlock_account(*client, kUser, kPassword);
  ASSERT_TRUE(bundle) << bundle.error().chain_text();
  EXPECT_EQ(bundle->root_key, seeded().bundle.root_key);

  auto wrong = unlock_account(*client, kUser, "incorrect");
  ASSERT_FALSE(wrong);
  // Comparing the whole chain, not just the message, shows that no underlying decryption cause is
  // attached.
  EXPECT_EQ(wrong.error().chain_text(), kBadCredentials);

  // A user the service does not know: the request's own error.
  auto unknown = unlock_account(*client, "bob", kPassword);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(api::api_error_code(unknown.error()), "USER_NOT_FOUND");

  // Parameters the derivation refuses read as bad credentials; a salt that is not base64 gives
  // the decoder's error.
  fault("POST", "/v1/auth/prelogin",
        answer(R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA==","bundle_enc":"AAAA",)"
               R"("kdf_params":{"alg":"scrypt","v":19,"m":8,"t":1,"p":1}})"));
  EXPECT_EQ(unlock_account(*client, kUser, kPassword).error().message(), kBadCredentials);
  fault("POST", "/v1/auth/prelogin",
        answer(R"({"salt":"pas du base64","bundle_enc":"AAAA",)"
               R"("kdf_params":{"alg":"argon2id","v":19,"m":8,"t":1,"p":1}})"));
  auto bad_salt = unlock_account(*client, kUser, kPassword);
  ASSERT_FALSE(bad_salt);
  EXPECT_NE(bad_salt.error().message(), kBadCredentials);
}

// The parts are joined by single newlines with nothing after the challenge, so an empty challenge
// leaves the message ending in the newline that follows the origin.
TEST(SignInMessage, IsLabelOriginAndChallengeOnLines) {
  EXPECT_EQ(sign_in_message("https://a.example", ""),
            std::string(crypto::kSignInProofLabel) + "\nhttps://a.example\n");
  // A newline inside the challenge is copied as it is. The challenge comes last, so the label and
  // the origin keep their places before it.
  EXPECT_EQ(sign_in_message("http://127.0.0.1:8080", "x\ny"),
            std::string(crypto::kSignInProofLabel) + "\nhttp://127.0.0.1:8080\nx\ny");
}

TEST_F(DriveTest, ChallengeAnswersWithoutAStringChallengeAreRefused) {
  for (std::string body : {R"({"challenge":5})", R"({})", R"([])"}) {
    fault("POST", "/v1/auth/challenge", answer(body));
    auto client = new_client();
    auto verified = sign_in(*client, kUser, drive().signing_key());
    ASSERT_FALSE(verified) << body;
    EXPECT_EQ(verified.error().message(), kInvalidSignInAnswer) << body;
    // A refused challenge must leave the client without a token, or later requests would carry one
    // that no verification granted.
    EXPECT_FALSE(client->current_token());
  }
}

TEST_F(DriveTest, SignInAfterFailOverSignsTheSecondServersOrigin) {
  // The service checks the signature against the origin of the instance that verifies.
  fault("POST", "/v1/auth/challenge", ds::Fault{.status = 503, .code = "DOWN"}, 1, 0);
  auto client = new_client();
  auto verified = sign_in(*client, kUser, drive().signing_key());
  ASSERT_TRUE(verified) << verified.error().chain_text();
  auto verify = service().log().matching("POST", "/v1/auth/verify");
  ASSERT_EQ(verify.size(), 1u);
  // Instance 0 refused the challenge, so the client moved to instance 1 and stayed there for the
  // verification. A message signed for the first origin would have been rejected.
  EXPECT_EQ(verify[0].instance, 1u);
  // Neither request carries a token, even with one held.
  client->store_token("ancien", 1);
  service().log().clear();
  ASSERT_TRUE(sign_in(*client, kUser, drive().signing_key()));
  for (const auto& e : service().log().entries()) EXPECT_FALSE(e.header("authorization"));
}

TEST_F(DriveTest, FreshnessUsesTheSixtySecondMargin) {
  // Set before opening, so that token expiries are compared with a fixed time and the margin can
  // be tested to the second.
  clock_ = 1'000'000;
  auto d = open();
  ASSERT_TRUE(d);
  struct Case {
    std::uint64_t expires_in;
    std::size_t sign_ins;
  };
  // A token needs more than 60 seconds left. With the clock at 1'000'000, an expiry of 1'000'061
  // is still fresh, while 1'000'060 already causes a sign-in.
  for (const Case c : {Case{61, 0}, Case{60, 1}, Case{0, 1}}) {
    // The token's text is kept and only its expiry as the client sees it changes. The service
    // still accepts it, so no 401 can add a sign-in to the count.
    d->api_handle()->store_token(*d->api().current_token(), *clock_ + c.expires_in);
    service().log().clear();
    ASSERT_TRUE(fetch_account(*d));
    EXPECT_EQ(count("POST", "/v1/auth/challenge"), c.sign_ins) << c.expires_in;
  }
}

TEST_F(DriveTest, ATokenAlreadyNearItsExpirySignsInBeforeEveryRequest) {
  // The service's clock is behind: every token it hands out is stale by ours.
  clock_ = 1'000'000;
  // A token issued at this service time expires at 1'000'030 by the client's clock: 30 seconds
  // left, under the 60 second margin.
  service().clock().set(*clock_ + 30 - service().store().settings().token_ttl);
  auto d = open();
  ASSERT_TRUE(d);
  service().log().clear();
  ASSERT_TRUE(fetch_account(*d));
  ASSERT_TRUE(fetch_account(*d));
  // One sign-in per request: a new token that is itself stale is used anyway, without looping for
  // a better one.
  EXPECT_EQ(count("POST", "/v1/auth/verify"), 2u);
}

TEST_F(DriveTest, EightCallersFindingTheTokenStaleShareOneSignIn) {
  clock_ = 1'000'000;
  auto d = open();
  ASSERT_TRUE(d);
  d->api_handle()->store_token(*d->api().current_token(), *clock_);  // stale
  service().log().clear();
  std::latch start(8);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(fetch_account(*d));
    });
  }
  // Destroying the jthreads joins them, so all eight calls have ended before the log is counted.
  callers.clear();
  // The seven callers that did not sign in must look at the token again once they get the lock;
  // otherwise each would send its own challenge.
  EXPECT_EQ(count("POST", "/v1/auth/challenge"), 1u);
  EXPECT_EQ(count("POST", "/v1/auth/verify"), 1u);
  EXPECT_EQ(count("GET", "/v1/me"), 8u);
}

TEST_F(DriveTest, AFailedSignInReleasesTheLock) {
  drive_->api_handle()->clear_token();
  // Two refusals for three calls: the first two fail and the third succeeds. A lock kept after the
  // first failure would block the second call.
  fault("POST", "/v1/auth/challenge", ds::Fault{.status = 403, .code = "LOCKED"}, 2);
  auto first = ensure_session(drive());
  ASSERT_FALSE(first);
  EXPECT_EQ(api::api_error_code(first.error()), "LOCKED");
  EXPECT_FALSE(ensure_session(drive()));
  EXPECT_TRUE(ensure_session(drive()));
}

TEST_F(DriveTest, AStoppedCallerStopsWaitingForAnotherCallersSignIn) {
  using namespace std::chrono_literals;
  drive_->api_handle()->clear_token();
  // The service holds the first challenge until the signing caller gives up.
  fault("POST", "/v1/auth/challenge", ds::Fault{.delay = 60s});
  // A future from std::async blocks in its destructor until its task ends. Locals are destroyed in
  // reverse order, so the signer is stopped first and frees the lock the task may be waiting for.
  std::future<Result<void>> waiter;  // destroyed after the signer has been stopped
  std::jthread signer([this](std::stop_token stop) { (void)ensure_session(drive(), stop); });
  // Once the challenge has arrived the signer holds the lock, so the second caller started below
  // has to wait.
  ASSERT_TRUE(wait_for_requests("POST", "/v1/auth/challenge"));
  ASSERT_EQ(count("POST", "/v1/auth/challenge"), 1u);

  std::stop_source stop;
  waiter =
      std::async(std::launch::async, [&] { return ensure_session(drive(), stop.get_token()); });
  // Stopped once it waits for the lock.
  ASSERT_TRUE(eventually([this] { return drive().sign_in_lock().waiting() != 0; }));
  ASSERT_EQ(drive().sign_in_lock().waiting(), 1u);
  stop.request_stop();
  // A guard against a hang only: the stopped caller returns at once.
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  Result<void> waited = waiter.get();
  ASSERT_FALSE(waited);
  // A stop while waiting for the lock gives the same network error as a cancelled request, so
  // callers have one form to recognise.
  ASSERT_TRUE(waited.error().find<api::ApiError>());
  EXPECT_EQ(*waited.error().find<api::ApiError>(),
            api::ApiError(api::ApiError::Network{std::string(api::kRequestCancelled)}));

  signer.request_stop();
  signer.join();
  EXPECT_EQ(count("POST", "/v1/auth/challenge"), 1u);  // the stopped caller sent nothing
  EXPECT_TRUE(ensure_session(drive()));                // and the lock is free again
}

TEST_F(DriveTest, A401IsAnsweredByOneSignInAndOneResendOfTheSameRequest) {
  // The service's clock moves past the life of the token the drive holds.
  service().clock().advance(service().store().settings().token_ttl + 1);
  const std::string handoff_id = crypto::new_uuid_string();
  const std::string sealed = crypto::b64_encode(Bytes(137, 7));
  // The members are given with sealed first but are sent in key order, handoff_id first, as the
  // expected text below shows.
  json::Value body = {{"sealed", sealed}, {"handoff_id", handoff_id}};
  auto first = authed_request(drive(), api::Method::Post, "/v1/auth/handoff", body);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto posts = service().log().matching("POST", "/v1/auth/handoff");
  // Only the service's clock moved, so the client still believes its token fresh and sends it. The
  // first post gets the 401, the second carries the new token.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_EQ(posts[1].body,
            R"({"handoff_id":")" + handoff_id + R"(","sealed":")" + sealed + R"("})");
  EXPECT_NE(posts[0].header("authorization"), posts[1].header("authorization"));
  EXPECT_EQ(count("POST", "/v1/auth/verify"), 1u);

  // A second 401 is final; a 403 or a 404 is returned at once.
  fault("GET", "/v1/me", ds::Fault{.status = 401, .code = "UNAUTHORIZED"}, 2);
  // The two faults answer the first request and its resend; the sign-in between them succeeds.
  auto twice = fetch_account(drive());
  ASSERT_FALSE(twice);
  EXPECT_EQ(api::api_error_code(twice.error()), "UNAUTHORIZED");
  for (int status : {403, 404}) {
    service().log().clear();
    fault("GET", "/v1/me", ds::Fault{.status = status, .code = "NON"});
    EXPECT_EQ(api::api_error_code(fetch_account(drive()).error()), "NON");
    // A new token would not change a 403 or a 404, so the request goes out once.
    EXPECT_EQ(count("GET", "/v1/me"), 1u);
  }
}

}  // namespace
}  // namespace velto::drive::testing
