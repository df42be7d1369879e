/*
 * Checks the path from a password to an opened key bundle. derive_password_key turns password,
 * salt and Argon2 parameters into a key, open_bundle decrypts the sealed bytes under that key and
 * kBundleLabel, and bundle_from_bytes parses the plaintext; unlock_bundle_task runs the whole
 * chain. The tests seal their own input with seal_random, so they can also produce bundles with a
 * wrong label or a malformed plaintext. Errors are compared by exact message, which shows the
 * stage that refused the input.
 */
#include "drive-core/crypto/key_bundle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/password_key.h"
#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

using testing::filled_key;
using testing::to_hex;

// The cheapest parameters Argon2 accepts.
KdfParams cheap() { return {.alg = "argon2id", .v = 19, .m = 8, .t = 1, .p = 1}; }

// Eight bytes, the shortest salt the parameter table below accepts, so this constant cannot be
// shortened.
const Bytes kSalt = to_bytes("somesalt");

// Reference values of Argon2id v19, one lane, 32 bytes, computed with an independent
// implementation.
TEST(PasswordKey, MatchesArgon2idReference) {
  EXPECT_EQ(to_hex(derive_password_key(as_bytes("password"), kSalt, cheap()).value().bytes()),
            "f137f8e186a403a679ccd0606e5ab5dcdafe43c1640855ac8c6e33e9bd63eeb3");
  // The second vector changes memory and passes together: 65536 KiB is 64 MiB, gone over twice. It
  // catches an implementation that is right only at the minimum cost.
  KdfParams params = cheap();
  params.m = 65536;
  params.t = 2;
  EXPECT_EQ(to_hex(derive_password_key(as_bytes("password"), kSalt, params).value().bytes()),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

// Each refused row departs from an accepted set in one value, so its message can be put down to
// that value alone.
TEST(PasswordKey, ParameterChecks) {
  struct Case {
    KdfParams params;
    std::size_t salt_size;
    std::string_view error;  // empty: accepted
  };
  // Returns a changed copy of cheap(), which keeps the rows independent of each other.
  auto with = [](auto change) {
    KdfParams p = cheap();
    change(p);
    return p;
  };
  const std::string_view unsupported = "Paramètres Argon2 non pris en charge";
  // The order of the checks shows in the p = 2 row: Argon2 needs at least 8 KiB per lane, so m = 8
  // is too small for two lanes as well, yet the expected message is the one for unsupported
  // parameters. The memory rows keep p = 1 and so reach the cost check.
  const Case cases[] = {
      {cheap(), 8, ""},
      {with([](KdfParams& p) { p.alg = "Argon2id"; }), 8, unsupported},
      {with([](KdfParams& p) { p.alg = "argon2i"; }), 8, unsupported},
      {with([](KdfParams& p) { p.alg = "argon2d"; }), 8, unsupported},
      {with([](KdfParams& p) { p.alg = "argon2id "; }), 8, unsupported},
      {with([](KdfParams& p) { p.alg = ""; }), 8, unsupported},
      {with([](KdfParams& p) { p.v = 16; }), 8, unsupported},
      {with([](KdfParams& p) { p.p = 2; }), 8, unsupported},
      {with([](KdfParams& p) { p.p = 0; }), 8, unsupported},
      {with([](KdfParams& p) { p.m = 7; }), 8, "Argon2 : Memory cost is too small"},
      {with([](KdfParams& p) { p.t = 0; }), 8, "Argon2 : Time cost is too small"},
      {with([](KdfParams& p) { p.t = 2; }), 8, ""},
      {cheap(), 7, "Argon2 : Salt is too short"},
      {cheap(), 0, "Argon2 : Salt is too short"},
      {cheap(), 64, ""},
      // The bounds against hostile parameters, refused before any memory is taken.
      {with([](KdfParams& p) { p.m = kMaxArgon2MemoryKib + 1; }), 8,
       "Argon2 : Memory cost is too large"},
      {with([](KdfParams& p) { p.m = 0xFFFFFFFF; }), 8, "Argon2 : Memory cost is too large"},
      {with([](KdfParams& p) { p.t = kMaxArgon2Passes + 1; }), 8,
       "Argon2 : Time cost is too large"},
      {with([](KdfParams& p) { p.t = 0xFFFFFFFF; }), 8, "Argon2 : Time cost is too large"},
  };
  for (const Case& c : cases) {
    // The salt is salt_size copies of 's'; only its length matters here.
    auto key = derive_password_key(as_bytes("pw"), Bytes(c.salt_size, 's'), c.params);
    const std::string label =
        fmt::format("alg={} v={} m={} t={} p={} salt={}", c.params.alg, c.params.v, c.params.m,
                    c.params.t, c.params.p, c.salt_size);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a key.
      EXPECT_TRUE(key) << label << ": " << key.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
      // result. A failure here ends the whole test and skips the remaining rows.
      ASSERT_FALSE(key) << label;
      EXPECT_EQ(key.error().message(), c.error) << label;
    }
  }
}

// Derivation must be repeatable, and changing the password, the salt or the pass count alone must
// change the key. The trailing space in "pw " shows that the password is not trimmed.
TEST(PasswordKey, EveryInputCounts) {
  const SecretKey base = derive_password_key(as_bytes("pw"), kSalt, cheap()).value();
  EXPECT_EQ(derive_password_key(as_bytes("pw"), kSalt, cheap()).value(), base);
  EXPECT_FALSE(derive_password_key(as_bytes("pw "), kSalt, cheap()).value() == base);
  EXPECT_FALSE(derive_password_key(as_bytes("pw"), to_bytes("somesalT"), cheap()).value() == base);
  KdfParams more = cheap();
  more.t = 2;
  EXPECT_FALSE(derive_password_key(as_bytes("pw"), kSalt, more).value() == base);
  EXPECT_TRUE(derive_password_key({}, kSalt, cheap()));  // an empty password is still a password
}

// Three different fill bytes, so that two swapped fields are noticed both in the byte form and
// after a round trip.
KeyBundle sample_bundle() {
  return {.sign_seed = filled_key(1), .opaque_secret = filled_key(2), .root_key = filled_key(3)};
}

// Compares field by field with EXPECT, so one run reports every field that differs.
void expect_same(const KeyBundle& a, const KeyBundle& b) {
  EXPECT_EQ(a.sign_seed, b.sign_seed);
  EXPECT_EQ(a.opaque_secret, b.opaque_secret);
  EXPECT_EQ(a.root_key, b.root_key);
}

TEST(KeyBundle, ByteFormRoundTrips) {
  const Bytes bytes = bundle_to_bytes(sample_bundle());
  // 97 is one version byte plus three 32-byte keys. The seed starts at 1, the opaque secret at 33
  // and the root key at 65, so offset 96 is the root key's last byte.
  ASSERT_EQ(bytes.size(), 97u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[33], 2);
  EXPECT_EQ(bytes[96], 3);
  expect_same(bundle_from_bytes(bytes).value(), sample_bundle());
}

// Byte forms that are not a bundle, whether read back directly or found inside a sealed bundle.
std::vector<Bytes> malformed_bundles() {
  // The right length with an unknown version. The 96- and 98-byte forms do the reverse: their
  // first byte is the valid version 1, so only the length can refuse them.
  Bytes version2 = bundle_to_bytes(sample_bundle());
  version2[0] = 2;
  return {Bytes{}, Bytes(96, 1), Bytes(98, 1), version2};
}

TEST(KeyBundle, MalformedFormsAreRefused) {
  const SecretKey password_key = random_key();
  for (const Bytes& bytes : malformed_bundles()) {
    EXPECT_EQ(bundle_from_bytes(bytes).error().message(), "Bundle invalide") << bytes.size();
    // Sealed with the right key and label, so decryption succeeds and the error has to come from
    // parsing the plaintext.
    const Bytes sealed = seal_random(password_key, bytes, as_bytes(kBundleLabel));
    EXPECT_EQ(open_bundle(password_key, sealed).error().message(), "Bundle invalide");
  }
}

TEST(KeyBundle, OpensOnlyUnderItsPasswordKeyAndLabel) {
  const SecretKey password_key = random_key();
  const Bytes sealed =
      seal_random(password_key, bundle_to_bytes(sample_bundle()), as_bytes(kBundleLabel));
  // The 97-byte bundle plus 40 bytes of sealing overhead: a 24-byte nonce and a 16-byte tag.
  ASSERT_EQ(sealed.size(), 137u);
  expect_same(open_bundle(password_key, sealed).value(), sample_bundle());
  EXPECT_EQ(open_bundle(random_key(), sealed).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  std::string label(kBundleLabel);
  // Flips one bit of the last character. The label keeps its length, so the refusal rests on its
  // content.
  label.back() ^= 0x20;
  const Bytes other_label =
      seal_random(password_key, bundle_to_bytes(sample_bundle()), as_bytes(label));
  EXPECT_FALSE(open_bundle(password_key, other_label));
  // One byte less than the 40-byte overhead, so there cannot be a whole nonce and tag; this gets
  // its own message instead of the decryption error.
  EXPECT_EQ(open_bundle(password_key, ByteView(sealed).first(39)).error().message(),
            "Données chiffrées trop courtes");
}

TEST(KeyBundle, UnlockTask) {
  const SecretKey password_key = derive_password_key(as_bytes("secret"), kSalt, cheap()).value();
  const Bytes sealed =
      seal_random(password_key, bundle_to_bytes(sample_bundle()), as_bytes(kBundleLabel));

  expect_same(unlock_bundle_task("secret", kSalt, cheap(), sealed).value(), sample_bundle());
  // A wrong password still derives a valid key; the mistake appears only when the seal does not
  // verify.
  EXPECT_EQ(unlock_bundle_task("Secret", kSalt, cheap(), sealed).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  // Derivation errors must come through the task unchanged, not turned into a decryption error.
  KdfParams refused = cheap();
  refused.v = 16;
  EXPECT_EQ(unlock_bundle_task("secret", kSalt, refused, sealed).error().message(),
            "Paramètres Argon2 non pris en charge");
  EXPECT_EQ(unlock_bundle_task("secret", Bytes(7, 's'), cheap(), sealed).error().message(),
            "Argon2 : Salt is too short");
}

}  // namespace
}  // namespace velto::crypto
