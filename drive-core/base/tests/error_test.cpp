/*
 * Checks how errors gather context, carry typed payloads and travel through the VELTO_TRY macros.
 * Small helper functions fail on chosen inputs, and the tests then look at the resulting message,
 * chain text and payload.
 */
#include "drive-core/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

// Its display() text serves as the error's message when a Refusal is the payload.
struct Refusal {
  int size;
  std::string display() const { return "refusé : " + std::to_string(size); }
};

struct OtherPayload {
  std::string display() const { return "autre"; }
};

// What rides in an Error is a copyable value with a display text; an Error itself is none.
static_assert(ErrorPayload<Refusal>);
static_assert(!ErrorPayload<Error>);
static_assert(!ErrorPayload<std::string>);
static_assert(std::copy_constructible<Error>);

TEST(Error, ShortAndLongDisplayFollowTheChain) {
  Error inner("Déchiffrement impossible (clé ou données incorrectes)");
  // context() leaves inner as it was, which the last check of this test relies on. The latest
  // context becomes message(), while chain_text() joins the texts from the outermost inwards.
  Error outer = inner.context("Clé du dossier").context("Ouverture de a\\b");
  EXPECT_EQ(inner.message(), "Déchiffrement impossible (clé ou données incorrectes)");
  EXPECT_EQ(outer.message(), "Ouverture de a\\b");
  EXPECT_EQ(outer.chain_text(),
            "Ouverture de a\\b: Clé du dossier: Déchiffrement impossible (clé ou données "
            "incorrectes)");
  EXPECT_EQ(inner.chain_text(), inner.message());
}

TEST(Error, TypedPayloadIsFoundThroughContext) {
  Error e = Error(Refusal{7}).context("envoi");
  ASSERT_NE(e.find<Refusal>(), nullptr);
  EXPECT_EQ(e.find<Refusal>()->size, 7);
  EXPECT_EQ(e.find<OtherPayload>(), nullptr);
  EXPECT_EQ(e.chain_text(), "envoi: refusé : 7");
  // An error made from plain text has no payload to find, so the result is null.
  EXPECT_EQ(Error("nu").find<Refusal>(), nullptr);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("négatif");
  return v;
}

std::expected<int, Refusal> typed(int v) {
  if (v > 10) return std::unexpected(Refusal{v});
  return v;
}

// For 3, a is 3 and typed(6) passes, giving 6. For -1, the first step already returns the error.
// For 6, typed(12) exceeds 10, so Refusal{12} comes back inside a general Error.
Result<int> twice(int v) {
  int a = VELTO_TRY(parse_positive(v));
  int b = VELTO_TRY(typed(a * 2));  // a typed error converts into the general one
  return b;
}

Result<void> checked(int v) {
  VELTO_TRY_CONTEXT(parse_positive(v), "contrôle");
  return {};
}

TEST(Error, TryPropagatesAndConverts) {
  EXPECT_EQ(twice(3).value(), 6);
  EXPECT_EQ(twice(-1).error().message(), "négatif");
  auto big = twice(6);
  ASSERT_FALSE(big);
  ASSERT_NE(big.error().find<Refusal>(), nullptr);
  EXPECT_EQ(big.error().message(), "refusé : 12");
  EXPECT_TRUE(checked(1));
  // The context is put in front of the original message, which stays in the chain.
  EXPECT_EQ(checked(0).error().chain_text(), "contrôle: négatif");
}

}  // namespace
}  // namespace velto
