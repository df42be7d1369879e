// Seeding, pre-login, challenge and verify, driven over HTTP with the project's client.
#include <gtest/gtest.h>

#include <functional>

#include "drive-core/api/endpoints.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/random.h"
#include "store_fixture.h"

namespace velto::devservice {
namespace {

using testing::outcome;
using testing::Outcome;
using testing::StoreTest;

// Splits the sign-in exchange into its two requests, so that a test can change the signature, the
// clock or the instance between them. Both requests go out with Auth::None, since no token exists
// yet.
class SignIn : public StoreTest {
 protected:
  // Bound to a single instance, whereas the fixture's client is built from the addresses of all of
  // them. The signature covers the origin, so these tests must know which instance receives it.
  std::shared_ptr<api::ApiClient> instance_client(std::size_t i) {
    return api::build_http_client({service().instance(i).base_url});
  }
  std::string challenge_for(const api::ApiClient& on, std::string_view username) {
    auto answer =
        api::request_json(on, api::Method::Post, api::endpoints::kChallenge,
                          api::RequestBody::json({{"username", username}}), api::Auth::None);
    EXPECT_TRUE(answer) << answer.error().display();
    return (*answer)["challenge"].get<std::string>();
  }
  // Hands a refusal back instead of failing the test, so that callers can compare its status and
  // code.
  std::expected<api::Verified, api::ApiError> verify(const api::ApiClient& on,
                                                     std::string_view challenge,
                                                     std::string signature_b64) {
    return api::request_json<api::Verified>(
        on, api::Method::Post, api::endpoints::kVerify,
        api::RequestBody::json({{"challenge", challenge}, {"signature", signature_b64}}),
        api::Auth::None);
  }
  // Rebuilt from the seed in the seeded account at each call, so alice_ must hold an account.
  crypto::SigningKey alice_key() { return crypto::signing_key_from_seed(alice_->bundle.sign_seed); }
};

TEST_F(SignIn, PreloginUnlocksTheSeededBundleWithThePassword) {
  auto prelogin = api::request_json<api::Prelogin>(
      client(), api::Method::Post, api::endpoints::kPrelogin,
      api::RequestBody::json({{"username", "alice"}}), api::Auth::None);
  ASSERT_TRUE(prelogin) << prelogin.error().display();
  const crypto::KdfParams kdf = service().store().settings().kdf();
  // The parameters must reach the client as the store has them, otherwise the key derived from the
  // password would not open the bundle.
  EXPECT_EQ(prelogin->kdf_params, (api::KdfParams{kdf.alg, kdf.v, kdf.m, kdf.t, kdf.p}));

  const crypto::KdfParams params{prelogin->kdf_params.alg, prelogin->kdf_params.v,
                                 prelogin->kdf_params.m, prelogin->kdf_params.t,
                                 prelogin->kdf_params.p};
  auto unlock = [&](std::string password) {
    return crypto::unlock_bundle_task(std::move(password),
                                      crypto::b64_decode(prelogin->salt).value(), params,
                                      crypto::b64_decode(prelogin->bundle_enc).value());
  };
  auto bundle = unlock(std::string(testing::kPassword));
  ASSERT_TRUE(bundle) << bundle.error().chain_text();
  // Comparing the serialized form checks the whole bundle at once, where a successful unlock alone
  // would not show that the right content came back.
  EXPECT_EQ(crypto::bundle_to_bytes(*bundle), crypto::bundle_to_bytes(alice_->bundle));
  EXPECT_FALSE(unlock("autre mot de passe"));

  // Two accounts with the same password get different salts.
  seed("bob");
  auto bob = api::request_json<api::Prelogin>(
      client(), api::Method::Post, api::endpoints::kPrelogin,
      api::RequestBody::json({{"username", "bob"}}), api::Auth::None);
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->salt, prelogin->salt);
}

TEST_F(SignIn, UnknownUsersAndMalformedBodies) {
  struct Case {
    std::string_view path;
    std::string body;
    Outcome expected;
  };
  const Case cases[] = {
      {api::endpoints::kPrelogin, R"({"username":"mallory"})", {404, "USER_NOT_FOUND"}},
      {api::endpoints::kChallenge, R"({"username":"mallory"})", {404, "USER_NOT_FOUND"}},
      {api::endpoints::kChallenge, R"({"username":5})", {400, "BAD_REQUEST"}},
      {api::endpoints::kChallenge,
       R"({"username":"alice","username":"alice"})",
       {400, "BAD_REQUEST"}},
      {api::endpoints::kChallenge, R"(["alice"])", {400, "BAD_REQUEST"}},
      {api::endpoints::kVerify, "pas du JSON", {400, "BAD_REQUEST"}},
      {api::endpoints::kVerify, R"({"challenge":"x"})", {400, "BAD_REQUEST"}},
  };
  for (const Case& c : cases) {
    // The bodies go out as raw bytes because a JSON value could not express some of them, such as
    // a repeated username key or text that is not JSON.
    auto answer = api::request_json(client(), api::Method::Post, c.path,
                                    api::RequestBody::raw(to_bytes(c.body)), api::Auth::None);
    EXPECT_EQ(outcome(answer), c.expected) << c.path << " " << c.body;
  }
}

TEST_F(SignIn, VerifyChecksTheSignatureTheOriginAndTheChallenge) {
  auto first = instance_client(0);
  auto second = instance_client(1);
  // A well-formed key that belongs to no account, so that only the signature check can refuse it.
  const crypto::SigningKey other_key = crypto::signing_key_from_seed(crypto::random_key());
  struct Case {
    std::string name;
    // Builds the signature for a fresh challenge (and may use it up or let it expire).
    std::function<std::string(const std::string& challenge)> sign;
    Outcome expected;
  };
  const std::string origin = service().instance(0).base_url;
  const Case cases[] = {
      {"good",
       [&](const std::string& c) { return proof_signature(alice_key(), origin, c); },
       {200, ""}},
      {"forged with another key",
       [&](const std::string& c) { return proof_signature(other_key, origin, c); },
       {401, "SIGNATURE_INVALID"}},
      {"made for the other instance",
       [&](const std::string& c) {
         // The signature is valid in itself but names instance 1, while the request below goes to
         // instance 0.
         return proof_signature(alice_key(), service().instance(1).base_url, c);
       },
       {401, "SIGNATURE_INVALID"}},
      {"over another challenge",
       [&](const std::string& c) { return proof_signature(alice_key(), origin, c + "x"); },
       {401, "SIGNATURE_INVALID"}},
      {"expired challenge",
       [&](const std::string& c) {
         // Moves the clock by exactly the lifetime, which pins the boundary: a challenge taken at
         // 1'700'000'000 is already expired at 1'700'000'000 + challenge_ttl.
         service().clock().advance(service().store().settings().challenge_ttl);
         return proof_signature(alice_key(), origin, c);
       },
       {401, "CHALLENGE_EXPIRED"}},
      {"reused challenge",
       [&](const std::string& c) {
         std::string good = proof_signature(alice_key(), origin, c);
         // Uses the challenge up with a successful sign-in. The loop then sends the same valid
         // pair again, so the refusal can only come from the reuse.
         EXPECT_TRUE(verify(*first, c, good));
         return good;
       },
       {401, "CHALLENGE_INVALID"}},
      {"signature of 63 bytes",
       [&](const std::string&) { return crypto::b64_encode(Bytes(63, 1)); },
       {400, "BAD_REQUEST"}},
  };
  for (const Case& c : cases) {
    // Undoes the advance made by the expired case and fixes the time from which expires_at is
    // computed below.
    service().clock().set(1'700'000'000);
    const std::string challenge = challenge_for(*first, "alice");
    // c.sign runs before the outer verify is sent, so whatever it does to the clock or the
    // challenge has already taken effect on the service.
    auto verified = verify(*first, challenge, c.sign(challenge));
    EXPECT_EQ(outcome(verified), c.expected) << c.name;
    if (verified) {
      EXPECT_EQ(verified->user_id, alice_->user_id);
      EXPECT_EQ(verified->root_folder_id, alice_->root_folder_id);
      EXPECT_EQ(verified->expires_at, 1'700'000'000 + service().store().settings().token_ttl);
      EXPECT_EQ(verified->token.size(), 43u);
    }
  }
  // A challenge taken on one instance verifies on the other, signed for that other origin:
  // the instances share one store.
  const std::string challenge = challenge_for(*first, "alice");
  EXPECT_TRUE(verify(*second, challenge,
                     proof_signature(alice_key(), service().instance(1).base_url, challenge)));
  // The signature is correct for this text, but no instance issued the text, so the challenge
  // itself is what gets refused.
  EXPECT_EQ(outcome(verify(*first, "inconnu", proof_signature(alice_key(), origin, "inconnu"))),
            (Outcome{401, "CHALLENGE_INVALID"}));
}

TEST_F(SignIn, TheFixtureSignsInLikeTheClient) {
  auto verified = sign_in_alice();
  EXPECT_EQ(verified.user_id, alice_->user_id);
  // sign_in stores the token in the client, which is what lets later calls authenticate without
  // passing it along.
  EXPECT_EQ(client().current_token(), verified.token);
  // Each sign-in gets its own token.
  EXPECT_NE(sign_in_alice().token, verified.token);
}

// Works on a store directly, with no service or HTTP in between.
TEST(Seeding, RefusesTakenAndInvalidNames) {
  ServiceClock clock;
  auto store = Store::open({}, {}, clock);
  ASSERT_TRUE(store) << store.error().chain_text();
  ASSERT_TRUE((*store)->seed_account("alice", "x"));
  auto again = (*store)->seed_account("alice", "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Le compte alice existe déjà");
  EXPECT_FALSE((*store)->seed_account("", "x"));
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE((*store)->seed_account("\xff", "x"));
  // Copied now because the store is gone by the time the folder's absence is checked.
  const auto dir = (*store)->data_dir();
  EXPECT_TRUE(std::filesystem::exists(dir / "service.db"));
  // The arrow reaches through the expected to the pointer inside it, so this destroys the store
  // and not merely the result wrapper.
  store->reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "a temporary store goes with it";
}

TEST_F(SignIn, AccountsSurviveARestartOnTheSameDataFolder) {
  const velto::testing::ScratchFolder dir;
  start({}, dir.path());
  // Copied before the restart, because start() clears alice_ and does not fill it again when the
  // account already exists.
  const SeededAccount alice = *alice_;
  start({}, dir.path());
  EXPECT_FALSE(alice_) << "alice is kept, not seeded again";
  // Signing in needs the seed from the first run, so the saved account goes back into the fixture.
  alice_ = alice;
  // The same root folder identifier shows that the second service read the stored account.
  EXPECT_EQ(sign_in_alice().root_folder_id, alice.root_folder_id);
  // dir is a local and goes away before the fixture's members, so the service must stop here while
  // its folder still exists. The client goes first, as in start().
  client_.reset();
  service_.reset();
}

}  // namespace
}  // namespace velto::devservice
