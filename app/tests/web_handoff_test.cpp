// The web front end opened through the hand-off: the address the browser gets, what the service
// keeps, and the home page when there is no session or the deposit fails.
#include "app/web_handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/hkdf.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/drive/account.h"
#include "session_commands_fixture.h"

namespace velto::app::testing {
namespace {

using WebHandoff = SessionCommandsTest;

constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 32 bytes of a secret written in URL-safe base64 without padding.
Bytes url_safe_secret(std::string text) {
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  return crypto::b64_decode(text + "=").value();
}

TEST_F(WebHandoff, WithASessionTheBrowserGetsTheSecretAndTheServiceTheSealedBundle) {
  put_session();
  open_web_with_handoff(app(), services(), "/");

  const std::vector<std::string> opened = opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  const std::string prefix = std::string(kTestWebUrl) + "/connexion#handoff=";
  ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
  const std::string fragment = opened[0].substr(prefix.size());
  ASSERT_EQ(fragment.size(), 36u + 1 + 43) << fragment;
  ASSERT_EQ(fragment[36], '.');
  const std::string id = fragment.substr(0, 36);
  const std::string secret_text = fragment.substr(37);
  EXPECT_EQ(secret_text.find_first_not_of(kUrlSafe), std::string::npos);

  // The service keeps the envelope under the id, and never sees the secret.
  auto kept = service().store().handoff(id);
  ASSERT_TRUE(kept && *kept) << "no hand-off stored under " << id;
  for (const auto& request : service().log().matching("POST", "/v1/auth/handoff")) {
    EXPECT_EQ(request.body.find(secret_text), std::string::npos);
  }
  const Bytes sealed = crypto::b64_decode((*kept)->sealed).value();
  ASSERT_EQ(sealed.size(), 137u);

  // The fragment's secret and the account's name open it to the account's bundle; another name
  // in the associated data does not.
  const crypto::SecretKey key =
      crypto::hkdf_key(url_safe_secret(secret_text), as_bytes(crypto::kHandoffLabel));
  auto opened_bundle = crypto::aead_open(key, as_bytes(drive::handoff_message(id, user())), sealed);
  ASSERT_TRUE(opened_bundle);
  EXPECT_EQ(*opened_bundle, crypto::bundle_to_bytes(drive()->bundle()));
  EXPECT_FALSE(crypto::aead_open(key, as_bytes(drive::handoff_message(id, "autre")), sealed));
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(WebHandoff, WithoutASessionTheHomePageOpensAndNothingIsSent) {
  const std::size_t requests = service().log().size();
  open_web_with_handoff(app(), services(), "/");
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://web.test/"});
  EXPECT_EQ(service().log().size(), requests);
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(WebHandoff, AFailedDepositIsLoggedAndTheHomePageOpens) {
  put_session();
  service().faults().add({.method = "POST",
                          .path = "/v1/auth/handoff",
                          .times = std::nullopt,
                          .fault = {.status = 500, .code = "STORAGE_BUSY", .message = "Occupé"}});
  open_web_with_handoff(app(), services(), "/");
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://web.test/"});
  const std::vector<std::string> logged = log_messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("connexion automatique au site impossible : ")) << logged[0];
  EXPECT_NE(logged[0].find("Occupé"), std::string::npos) << logged[0];
}

TEST_F(WebHandoff, TheOpenersFailureIsDropped) {
  std::vector<std::string> asked;
  services().open_url = [&](std::string_view url) -> Result<void> {
    asked.emplace_back(url);
    return fail("Aucun navigateur");
  };
  open_web_with_handoff(app(), services(), "/");
  EXPECT_EQ(asked, std::vector<std::string>{"https://web.test/"});
  EXPECT_TRUE(log_messages().empty());
}

}  // namespace
}  // namespace velto::app::testing
