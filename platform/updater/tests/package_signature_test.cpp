// Signatures made by the publishing side's tool (minisign) with a key pair made for the run.
#include "platform/updater/package_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive-core/crypto/base64.h"
#include "platform/updater/testing/package_signer.h"

namespace velto::updater {
namespace {

using testing::PackageSigner;
using Form = PackageSigner::Form;

// The exact trusted comment for version 0.2.2 on linux-x86_64. It is the default that the
// fixture's verify expects, and the text package_trusted_comment must build.
const std::string kComment = "Velto-Drive 0.2.2 linux-x86_64";

// A failed decode is recorded with EXPECT, since ASSERT needs a function that returns void; the
// caller then goes on with an empty string.
std::string decode(std::string_view base64) {
  auto bytes = crypto::b64_decode(base64);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(as_text(*bytes)) : std::string();
}

std::string encode(std::string_view text) { return crypto::b64_encode(as_bytes(text)); }

// Cuts at each LF and drops whatever follows the last one: "a\nb\n" gives two lines, "a\nb" only
// one. The sizes asserted in the tests therefore count line ends.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Ends the last line with LF too, so join(lines(t)) gives t back when t ends with LF.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// GoogleTest builds a new fixture for each test, so no key pair is shared between tests. signer_
// stands for the publisher, stranger_ for someone with another key pair.
class Signature : public ::testing::Test {
 protected:
  // The key is read from its build-setting text, so verifying here also exercises
  // UpdatePublicKey::from_setting.
  UpdatePublicKey key_of(const PackageSigner& signer) {
    auto key = UpdatePublicKey::from_setting(signer.pubkey_setting());
    EXPECT_TRUE(key) << key.error().chain_text();
    return key ? *key : UpdatePublicKey{};
  }

  // Runs the two steps in order, reading the signature and then checking the package. An
  // unreadable signature comes back as an ordinary failed result, before verify_package is
  // reached.
  Result<void> verify(std::string_view package, const std::string& signature,
                      const UpdatePublicKey& key, const std::string& comment = kComment) {
    auto parsed = PackageSignature::from_manifest(signature);
    if (!parsed) return fail(parsed.error());
    return verify_package(as_bytes(package), *parsed, key, comment);
  }

  PackageSigner signer_;
  PackageSigner stranger_;
  // 100,003 bytes, long enough for a byte to be changed well inside it.
  const std::string package_ = std::string(100'000, 'p') + "fin";
};

TEST_F(Signature, BothFormsOfTheToolVerify) {
  EXPECT_EQ(package_trusted_comment("0.2.2", "linux-x86_64"), kComment);
  EXPECT_EQ(signer_.pubkey_setting().size(), 152u);  // the length the build setting takes
  for (Form form : {Form::kPrehashed, Form::kWhole}) {
    const std::string signature = signer_.sign(package_, kComment, form);
    auto parsed = PackageSignature::from_manifest(signature);
    ASSERT_TRUE(parsed) << parsed.error().chain_text();
    // The signer and the parsed signature each have their own Form enum, so the expected value is
    // mapped by hand.
    EXPECT_EQ(parsed->form, form == Form::kWhole ? PackageSignature::Form::kWhole
                                                 : PackageSignature::Form::kPrehashed);
    EXPECT_EQ(parsed->trusted_comment, kComment);
    auto verified = verify(package_, signature, key_of(signer_));
    EXPECT_TRUE(verified) << verified.error().chain_text();
  }
  // An empty package is no special case: its signature is made and verified like another.
  auto empty = verify("", signer_.sign("", kComment), key_of(signer_));
  EXPECT_TRUE(empty) << empty.error().chain_text();
}

// Each case spoils one thing and leaves the rest valid, so the error names the check that stopped
// it. The exact text matters: a package refused by the wrong check fails the test too.
TEST_F(Signature, EveryCheckRefusesItsOwnFault) {
  const std::string refused = "Signature de la mise à jour refusée: ";
  // The stranger's key under the signer's key id: the id alone proves nothing.
  UpdatePublicKey impostor = key_of(stranger_);
  impostor.key_id = key_of(signer_).key_id;

  for (Form form : {Form::kPrehashed, Form::kWhole}) {
    SCOPED_TRACE(form == Form::kWhole ? "Ed" : "ED");
    const std::string signature = signer_.sign(package_, kComment, form);
    std::string changed = package_;
    // Turns one 'p' into 'q' and keeps the length, so only the content differs from what was
    // signed.
    changed[50'000] ^= 1;
    // The trusted comment rewritten without the secret key.
    std::vector<std::string> forged_lines =
        lines(decode(signer_.sign(package_, "Velto-Drive 0.2.0 linux-x86_64", form)));
    forged_lines[2] = "trusted comment: " + kComment;
    const std::string forged = encode(join(forged_lines));

    struct Case {
      std::string name;
      Result<void> outcome;
      std::string error;
    };
    // The outcomes are computed while this array is built; the loop below only compares them. A
    // stranger's signature stops at the key id, while the impostor key passes that check and fails
    // on the package signature itself.
    const Case cases[] = {
        {"a byte changed after signing", verify(changed, signature, key_of(signer_)),
         refused + "signature du paquet invalide"},
        {"one byte more", verify(package_ + "x", signature, key_of(signer_)),
         refused + "signature du paquet invalide"},
        {"signed by another key",
         verify(package_, stranger_.sign(package_, kComment, form), key_of(signer_)),
         refused + "paquet signé par une autre clé"},
        {"another key under our key id", verify(package_, signature, impostor),
         refused + "signature du paquet invalide"},
        {"an older version's package",
         verify(package_, signer_.sign(package_, "Velto-Drive 0.2.0 linux-x86_64", form),
                key_of(signer_)),
         refused + "commentaire de confiance « Velto-Drive 0.2.0 linux-x86_64 » au lieu de « " +
             kComment + " »"},
        {"another platform's package",
         verify(package_, signer_.sign(package_, "Velto-Drive 0.2.2 windows-x86_64", form),
                key_of(signer_)),
         refused + "commentaire de confiance « Velto-Drive 0.2.2 windows-x86_64 » au lieu de « " +
             kComment + " »"},
        {"the tool's own comment",
         verify(package_, signer_.sign(package_, "timestamp:1765879200\tfile:velto-drive", form),
                key_of(signer_)),
         refused +
             "commentaire de confiance « timestamp:1765879200\tfile:velto-drive » au lieu de « " +
             kComment + " »"},
        {"a comment rewritten", verify(package_, forged, key_of(signer_)),
         refused + "commentaire de confiance falsifié"},
    };
    for (const Case& c : cases) {
      // Stops at an accepted signature, because there would be no error to read on the next line.
      ASSERT_FALSE(c.outcome) << c.name;
      EXPECT_EQ(c.outcome.error().chain_text(), c.error) << c.name;
    }
  }
}

TEST_F(Signature, UnreadableSignatureFiles) {
  const std::vector<std::string> good = lines(decode(signer_.sign(package_, kComment)));
  ASSERT_EQ(good.size(), 4u);
  // Replaces one line in a copy and encodes the whole again. The other three lines stay valid, so
  // the cause reported must come from the replaced one.
  auto with = [&](std::size_t index, std::string line) {
    std::vector<std::string> changed = good;
    changed[index] = std::move(line);
    return encode(join(changed));
  };
  auto line_bytes = [](std::string_view line) { return decode(line); };
  std::string other_algorithm = line_bytes(good[1]);
  // The decoded line begins with the two-letter algorithm tag, "Ed" or "ED". Changing its second
  // letter gives "Ex", with the length and the rest of the line untouched.
  other_algorithm[1] = 'x';
  const std::string unreadable = "Signature de la mise à jour illisible : ";
  struct Case {
    std::string signature;
    std::string cause;
  };
  // Dropping four base64 characters removes three bytes: the line still decodes but is too short,
  // which is a different cause from invalid base64. "AAAA" works the same way, as three bytes
  // where a signature belongs. The line counts are tried on both sides of four, with three and
  // five.
  const Case cases[] = {
      {"pas du base64 !", "base64 invalide"},
      {join(good), "base64 invalide"},  // the file itself, not its base64
      {encode(good[0] + "\n" + good[1] + "\n" + good[2] + "\n"), "quatre lignes attendues"},
      {encode(join(good) + "de trop\n"), "quatre lignes attendues"},
      {with(0, "commentaire"), "commentaire attendu en tête"},
      {with(1, good[1].substr(4)), "ligne de signature invalide"},
      {with(1, encode(other_algorithm)), "algorithme inconnu"},
      {with(2, kComment), "commentaire de confiance attendu"},
      {with(3, "AAAA"), "signature du commentaire invalide"},
  };
  for (const Case& c : cases) {
    auto parsed = PackageSignature::from_manifest(c.signature);
    ASSERT_FALSE(parsed) << c.cause;
    EXPECT_EQ(parsed.error().chain_text(), unreadable + c.cause);
  }
  // Line ends written on another system read the same.
  std::string crlf;
  for (const auto& line : good) crlf += line + "\r\n";
  EXPECT_TRUE(PackageSignature::from_manifest(encode(crlf)));
}

TEST_F(Signature, PublicKeySettings) {
  const std::vector<std::string> good = lines(decode(signer_.pubkey_setting()));
  ASSERT_EQ(good.size(), 2u);
  std::string prehashed_key = decode(good[1]);
  // Makes the tag "ED", which marks a prehashed signature and is not accepted as the tag of a key.
  prehashed_key[1] = 'D';
  const std::string unreadable = "Clé publique de mise à jour illisible : ";
  struct Case {
    std::string setting;
    std::string cause;
  };
  // As for signatures, each setting breaks one rule: present, base64, two lines, a comment first,
  // a key of the right length, a known tag.
  const Case cases[] = {
      {"", "aucune clé dans les réglages"},
      {"pas une clé", "base64 invalide"},
      {encode(good[1] + "\n"), "deux lignes attendues"},
      {encode("untrusted comment: x\n" + good[1].substr(4) + "\n"), "ligne de clé invalide"},
      {encode("x\n" + good[1] + "\n"), "commentaire attendu en tête"},
      {encode(good[0] + "\n" + encode(prehashed_key) + "\n"), "algorithme inconnu"},
  };
  for (const Case& c : cases) {
    auto key = UpdatePublicKey::from_setting(c.setting);
    ASSERT_FALSE(key) << c.cause;
    EXPECT_EQ(key.error().chain_text(), unreadable + c.cause);
  }
  EXPECT_TRUE(UpdatePublicKey::from_setting(encode(good[0] + "\n" + good[1])));  // no last LF
}

}  // namespace
}  // namespace velto::updater
