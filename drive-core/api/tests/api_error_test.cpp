/*
 * Pins what callers may rely on in API errors: the text shown to the user, the debug form, the
 * code found inside a wrapped error, and which failures are worth another try. The errors are
 * mostly built by hand and boxed into the general Error type, so no request is sent. The exact
 * strings matter, since other code compares the codes and users read the messages.
 */
#include "drive-core/api/api_error.h"

#include <gtest/gtest.h>

namespace velto::api {
namespace {

TEST(ApiError, DisplayTexts) {
  struct Case {
    Error boxed;
    std::string display;
  };
  // An Http error shows its message alone, without status or code, while Network adds a prefix.
  // The last row has a size above 32 bits and exactly one byte over the limit, so a narrowed
  // number would show.
  const Case cases[] = {
      {ApiError(ApiError::Http{404, "FILE_NOT_FOUND", "Fichier introuvable", std::nullopt}),
       "Fichier introuvable"},
      {ApiError(ApiError::Http{503, "HTTP_ERROR", "HTTP 503", 7}), "HTTP 503"},
      {ApiError(ApiError::Network{"Connection refused"}), "Échec réseau : Connection refused"},
      {ApiError(ApiError::Other{"Aucun serveur disponible"}), "Aucun serveur disponible"},
      {TooLarge{100, 99}, "Fichier trop volumineux (100 octets) : 99 octets au plus"},
      {TooLarge{99'614'495'001, 99'614'495'000},
       "Fichier trop volumineux (99614495001 octets) : 99614495000 octets au plus"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.boxed.message(), c.display);
}

TEST(ApiError, DebugFormsNameTheFields) {
  const ApiError taken = ApiError::Http{409, "NAME_EXISTS", "Nom pris", 3};
  EXPECT_EQ(
      taken.debug(),
      R"(Http { status: 409, code: "NAME_EXISTS", message: "Nom pris", retry_after: Some(3) })");
  EXPECT_EQ(ApiError(ApiError::Network{"x"}).debug(), R"(Network("x"))");
  EXPECT_EQ((TooLarge{1, 0}.debug()), "TooLarge { size: 1, max: 0 }");
}

// Context added around an error must not hide its code: the second row wraps the 404 twice and
// still finds FILE_NOT_FOUND. Errors that are not Http give no code at all, rather than an empty
// one.
TEST(ApiError, CodeIsFoundInsideABoxedError) {
  const ApiError not_found = ApiError::Http{404, "FILE_NOT_FOUND", "introuvable", std::nullopt};
  struct Case {
    Error boxed;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {not_found, "FILE_NOT_FOUND"},
      {Error(not_found).context("Suppression de a.txt").context("Synchronisation"),
       "FILE_NOT_FOUND"},
      {ApiError(ApiError::Network{"reset"}), std::nullopt},
      {ApiError(ApiError::Other{"Aucun serveur disponible"}), std::nullopt},
      {TooLarge{100, 99}, std::nullopt},
      {Error("message nu"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_code(c.boxed), c.code) << c.boxed.chain_text();
}

TEST(ApiError, RetryClass) {
  auto http = [](std::uint16_t status) {
    return ApiError(ApiError::Http{status, "X", "x", std::nullopt});
  };
  // Both ends of the 5xx range are tried, plus 429 and 408, the two 4xx statuses that count as
  // passing conditions.
  for (std::uint16_t status : {500, 502, 503, 599, 429, 408})
    EXPECT_TRUE(is_retryable(http(status)));
  for (std::uint16_t status : {400, 401, 403, 404, 409, 499, 302}) {
    EXPECT_FALSE(is_retryable(http(status))) << status;
  }
  EXPECT_TRUE(is_retryable(ApiError::Network{"timeout"}));
  EXPECT_FALSE(is_retryable(ApiError::Other{"Session d'envoi invalide"}));
}

TEST(ApiError, CodesCompareExactly) {
  EXPECT_NE(std::string("file_not_found"), kFileNotFound);
  for (std::string_view gone :
       {"FILE_NOT_FOUND", "FOLDER_NOT_FOUND", "UPLOAD_NOT_FOUND", "NOT_FOUND"}) {
    EXPECT_TRUE(code_means_gone(gone)) << gone;
  }
  // Near misses: another case, a longer code, a bare suffix and the empty string. A loose match
  // would treat something that still exists as gone.
  for (std::string_view kept : {"file_not_found", "NOT_FOUND_X", "FOUND", "", "NAME_EXISTS"}) {
    EXPECT_FALSE(code_means_gone(kept)) << kept;
  }
}

}  // namespace
}  // namespace velto::api
