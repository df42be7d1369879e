// The update-signing key and the package's signature file over any bytes, each read both as the
// file itself (the target wraps it in base64, as the setting and the manifest carry it) and as
// the base64 text. A key or a signature read, its file written again, reads back as itself. A
// signature is never accepted for a trusted comment other than its own, and one accepted for
// a package is refused for that package with one byte changed.
#include "platform/updater/package_signature.h"

#include <sodium.h>

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/base64.h"
#include "fuzz/fuzz_target.h"
#include "platform/updater/update_manifest.h"

using velto::check_invariant;
namespace crypto = velto::crypto;
namespace updater = velto::updater;

namespace {

// Both sides use this text: signed_file signs it and check_signature verifies against it. That
// lets a seed's signature be accepted, and so the changed-package check be reached. Editing it
// makes the signatures in seeds already written stop matching.
constexpr std::string_view kPackage = "Velto-Drive, paquet de mise à jour";

// The signer of the seeds, and its public key as the updater reads it.
const crypto::SigningKey& signer() {
  // Built on the first call and shared after that. The seed is the fixed bytes 0, 1, 2 and so on,
  // not random ones, so signatures in seeds written by one run still match the key in a later run.
  static const crypto::SigningKey key = [] {
    crypto::SecretKey seed;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i) seed.mutable_bytes()[i] = std::uint8_t(i);
    return crypto::signing_key_from_seed(seed);
  }();
  return key;
}

// The same id goes into the seeds' files and into the key that check_signature verifies with; the
// two must stay equal.
constexpr updater::KeyId kKeyId = {1, 2, 3, 4, 5, 6, 7, 8};

// Encodes one binary line of either file: two algorithm letters, the eight id bytes, then the key
// or the signature. The payload thus starts at byte 10 of the decoded line.
std::string line_of(std::string_view algorithm, const updater::KeyId& id, velto::ByteView rest) {
  velto::Bytes bytes(algorithm.begin(), algorithm.end());
  bytes.insert(bytes.end(), id.begin(), id.end());
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return crypto::b64_encode(bytes);
}

// The files, each line ended by CR LF: the reader drops one CR before each LF, so a trusted
// comment that ends with a CR keeps it.
std::string key_file(const updater::UpdatePublicKey& key) {
  return "untrusted comment: clé publique\r\n" + line_of("Ed", key.key_id, key.key) + "\r\n";
}

// Writes four lines: a free comment, the signature line, the trusted comment and the signature
// over that comment. The trusted comment goes in unescaped, so a line feed inside it would start
// another line.
std::string signature_file(const updater::PackageSignature& s) {
  // The letters differ only in the case of the second one: "Ed" when the package itself is signed,
  // "ED" when its digest is.
  const std::string_view algorithm =
      s.form == updater::PackageSignature::Form::kWhole ? "Ed" : "ED";
  return "untrusted comment: signature\r\n" + line_of(algorithm, s.key_id, s.signature) +
         "\r\ntrusted comment: " + s.trusted_comment + "\r\n" +
         crypto::b64_encode(s.comment_signature) + "\r\n";
}

// Compares each field that signature_file writes, so a value lost or altered on the way through
// the file shows up.
bool same(const updater::PackageSignature& a, const updater::PackageSignature& b) {
  return a.form == b.form && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.comment_signature == b.comment_signature;
}

std::string wrap(std::string_view file) { return crypto::b64_encode(velto::as_bytes(file)); }

// Either the setting is refused with the expected kind of message, or the key is written with
// key_file and read again. Only the id and the key bytes are compared, since key_file puts its own
// untrusted comment.
void check_key(std::string_view setting) {
  const auto key = updater::UpdatePublicKey::from_setting(setting);
  if (!key) {
    // Ties the target to the start of the reader's message: rewording it there means rewording it
    // here.
    check_invariant(key.error().message().starts_with("Clé publique de mise à jour illisible : "),
                    "refus de clé d'un autre texte");
    return;
  }
  const auto again = updater::UpdatePublicKey::from_setting(wrap(key_file(*key)));
  check_invariant(again && again->key_id == key->key_id && again->key == key->key,
                  "la clé écrite ne se relit pas");
}

void check_signature(std::string_view text) {
  const auto signature = updater::PackageSignature::from_manifest(text);
  if (!signature) {
    check_invariant(
        signature.error().message().starts_with("Signature de la mise à jour illisible : "),
        "refus de signature d'un autre texte");
    return;
  }
  const auto again = updater::PackageSignature::from_manifest(wrap(signature_file(*signature)));
  check_invariant(again && same(*again, *signature), "la signature écrite ne se relit pas");

  // The key is the seeds' signer, not one taken from the input. An arbitrary signature will
  // practically never verify against it; inputs made by signed_file are the ones that can.
  const updater::UpdatePublicKey key{kKeyId, signer().public_key};
  const velto::ByteView package = velto::as_bytes(kPackage);
  // The expected comment is one character longer than the signature's own, so the two differ
  // whatever the input is. The check therefore applies to each signature that was read, valid or
  // not.
  check_invariant(
      !updater::verify_package(package, *signature, key, signature->trusted_comment + "x"),
      "signature admise pour un autre commentaire");
  if (updater::verify_package(package, *signature, key, signature->trusted_comment)) {
    velto::Bytes changed(package.begin(), package.end());
    // Flips the low bit of the middle byte, in a copy because the package is a read-only view. In
    // UTF-8 the text has 35 bytes, so index 17 changes from "e" to "d". The size stays the same,
    // leaving the content as the only reason to refuse.
    changed[changed.size() / 2] ^= 1;
    check_invariant(!updater::verify_package(changed, *signature, key, signature->trusted_comment),
                    "signature admise pour un autre paquet");
  }
}

// A signature file of the seeds' signer over kPackage.
std::string signed_file(updater::PackageSignature::Form form, std::string comment) {
  updater::PackageSignature s{.form = form, .key_id = kKeyId, .trusted_comment = comment};
  const velto::ByteView package = velto::as_bytes(kPackage);
  // The whole form signs the package bytes directly; the other signs their 64-byte BLAKE2b digest,
  // computed without a key (the null pointer and zero length).
  if (form == updater::PackageSignature::Form::kWhole) {
    s.signature = crypto::sign_message(signer(), package);
  } else {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    s.signature = crypto::sign_message(signer(), digest);
  }
  // The second signature covers the first signature followed by the comment, in that order. A
  // comment that is edited, or moved beside another signature, no longer matches it.
  velto::Bytes message(s.signature.begin(), s.signature.end());
  const velto::ByteView text = velto::as_bytes(comment);
  message.insert(message.end(), text.begin(), text.end());
  s.comment_signature = crypto::sign_message(signer(), message);
  return signature_file(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velto::fuzz::input_text(data, size);
  const std::string wrapped = wrap(input);
  // Each input goes to both readers in both forms, so a key seed also exercises the refusals of
  // the signature reader, and the reverse.
  check_key(wrapped);
  check_key(input);
  check_signature(wrapped);
  check_signature(input);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  using Form = updater::PackageSignature::Form;
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, hence the test for zero or more. It comes before the signing and hashing below.
  check_invariant(sodium_init() >= 0, "initialisation de libsodium");
  const std::string comment = updater::package_trusted_comment("0.2.2", updater::kUpdatePlatform);
  const std::string key = key_file({kKeyId, signer().public_key});
  const std::string prehashed = signed_file(Form::kPrehashed, comment);
  const std::string whole = signed_file(Form::kWhole, comment);
  // Removes each CR, not just those before an LF, so a comment that ends with a CR would lose it.
  auto lf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c != '\r') out += c;
    }
    return out;
  };
  seeds.add("key", key);
  seeds.add("key-lf", lf(key));
  seeds.add("key-base64", wrap(key));
  seeds.add("key-no-final-line-feed", lf(key).substr(0, lf(key).size() - 1));
  seeds.add("key-three-lines", lf(key) + "x\n");
  seeds.add("key-no-comment", lf(key).substr(lf(key).find('\n') + 1));
  // A key line carrying the letters key_file never writes; the rest of the line is well formed.
  seeds.add("key-other-algorithm",
            "untrusted comment: k\n" + line_of("ED", kKeyId, signer().public_key) + "\n");
  seeds.add("prehashed", prehashed);
  seeds.add("prehashed-lf", lf(prehashed));
  seeds.add("prehashed-base64", wrap(lf(prehashed)));
  seeds.add("whole", whole);
  seeds.add("whole-lf", lf(whole));
  seeds.add("whole-base64", wrap(lf(whole)));
  seeds.add("other-comment", lf(signed_file(Form::kPrehashed, "Velto-Drive 0.2.1 linux-x86_64")));
  seeds.add("empty-comment", lf(signed_file(Form::kWhole, "")));
  // Kept out of lf: the line ends with CR CR LF, and the first CR belongs to the signed comment.
  seeds.add("comment-with-cr", signed_file(Form::kPrehashed, comment + "\r"));
  seeds.add("comment-unicode", lf(signed_file(Form::kWhole, "Été ☃ « x »")));
  std::string forged = lf(prehashed);
  // The searched text is 18 bytes long, so an offset of 20 lands on the third byte of the comment.
  // Its leading line feed keeps the search from matching inside "untrusted comment" on the first
  // line. The comment signature stays as it was and no longer covers the text.
  forged[forged.find("\ntrusted comment: ") + 20] ^= 1;
  seeds.add("forged-comment", forged);
  const auto lines_at = lf(prehashed).find('\n') + 1;
  std::string bad_line = lf(prehashed);
  // An extra "A" at the start of the second line shifts all its base64 by six bits: the first byte
  // decodes as 1 instead of "E".
  bad_line.insert(lines_at, "A");
  seeds.add("signature-line-bad", bad_line);
  std::string five = lf(prehashed) + "\n";
  seeds.add("five-lines", five);
  std::string no_trusted = lf(prehashed);
  // Both words have seven letters, so only the prefix of the third line changes; the + 1 steps
  // over the line feed.
  no_trusted.replace(no_trusted.find("\ntrusted comment") + 1, 7, "tricked");
  seeds.add("no-trusted-comment", no_trusted);
  seeds.add("empty", "");
  seeds.add("not-base64", "pas du base64 !");
  seeds.add("base64-of-nothing", wrap(""));
}
