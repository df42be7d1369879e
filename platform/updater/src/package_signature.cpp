/*
 * Decodes minisign key and signature texts and checks a package against them. Both readers undo
 * two layers of base64, the whole file and then its inner lines, and check each decoded size
 * before copying into fixed arrays. Verification goes from the key id to the package's signature,
 * then to the signature over the comment. The comment's text is compared last, once it is known to
 * be signed.
 */
#include "platform/updater/package_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/base64.h"

namespace velto::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm mark, key id and key: 2 + 8 + 32 = 42 bytes. The signature line below is 2 + 8 + 64 =
// 74.
constexpr std::size_t kKeyLineBytes = 2 + kKeyIdSize + crypto::kPublicKeySize;
constexpr std::size_t kSignatureLineBytes = 2 + kKeyIdSize + crypto::kSignatureSize;
constexpr std::size_t kBlake2b512Bytes = 64;

// The lines of a file each ended by a line feed (a last one without it is taken too); a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
  // line feed adds no empty line, so the exact line counts the callers ask for hold with or
  // without it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes, so `from` must hold at least that many; the callers check the decoded
// size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, ByteView from) {
  std::copy_n(from.begin(), N, out.begin());
}

}  // namespace

Result<UpdatePublicKey> UpdatePublicKey::from_setting(std::string_view pubkey) {
  auto unreadable = [](std::string_view cause) {
    return fail(fmt::format("Clé publique de mise à jour illisible : {}", cause));
  };
  if (pubkey.empty()) return unreadable("aucune clé dans les réglages");
  auto file = crypto::b64_decode(pubkey);
  if (!file) return unreadable("base64 invalide");
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 2) return unreadable("deux lignes attendues");
  if (!lines[0].starts_with(kUntrustedPrefix)) return unreadable("commentaire attendu en tête");
  auto key_line = crypto::b64_decode(lines[1]);
  if (!key_line || key_line->size() != kKeyLineBytes) return unreadable("ligne de clé invalide");
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return unreadable("algorithme inconnu");
  UpdatePublicKey key;
  copy_into(key.key_id, ByteView(*key_line).subspan(2, kKeyIdSize));
  // No length is needed: the size check above leaves exactly the key after the mark and the id.
  copy_into(key.key, ByteView(*key_line).subspan(2 + kKeyIdSize));
  return key;
}

Result<PackageSignature> PackageSignature::from_manifest(std::string_view signature) {
  auto unreadable = [](std::string_view cause) {
    return fail(fmt::format("Signature de la mise à jour illisible : {}", cause));
  };
  auto file = crypto::b64_decode(signature);
  if (!file) return unreadable("base64 invalide");
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 4) return unreadable("quatre lignes attendues");
  if (!lines[0].starts_with(kUntrustedPrefix)) return unreadable("commentaire attendu en tête");
  auto signature_line = crypto::b64_decode(lines[1]);
  if (!signature_line || signature_line->size() != kSignatureLineBytes) {
    return unreadable("ligne de signature invalide");
  }
  PackageSignature out;
  const ByteView line(*signature_line);
  // The case of the second letter decides whether verify_package checks the bytes themselves or
  // their digest.
  if (line[0] == 'E' && line[1] == 'd') {
    out.form = Form::kWhole;
  } else if (line[0] == 'E' && line[1] == 'D') {
    out.form = Form::kPrehashed;
  } else {
    return unreadable("algorithme inconnu");
  }
  copy_into(out.key_id, line.subspan(2, kKeyIdSize));
  copy_into(out.signature, line.subspan(2 + kKeyIdSize));
  if (!lines[2].starts_with(kTrustedPrefix)) return unreadable("commentaire de confiance attendu");
  // Kept without its prefix, because the comment's signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto comment_line = crypto::b64_decode(lines[3]);
  if (!comment_line || comment_line->size() != crypto::kSignatureSize) {
    return unreadable("signature du commentaire invalide");
  }
  copy_into(out.comment_signature, *comment_line);
  return out;
}

// For example "1.4.0" and "linux-x86_64" give "Velto-Drive 1.4.0 linux-x86_64". verify_package
// compares for exact equality, so a change in this format refuses packages signed with the former
// one.
std::string package_trusted_comment(std::string_view version, std::string_view platform) {
  return fmt::format("Velto-Drive {} {}", version, platform);
}

Result<void> verify_package(ByteView package, const PackageSignature& signature,
                            const UpdatePublicKey& key, std::string_view trusted_comment) {
  auto refused = [](std::string cause) {
    return fail(Error(std::move(cause)).context("Signature de la mise à jour refusée"));
  };
  // The id proves nothing by itself; it tells a package signed with another key apart from a
  // damaged one, before any hashing.
  if (signature.key_id != key.key_id) return refused("paquet signé par une autre clé");

  // Declared outside the branch because signed_bytes may view it until the signature is checked.
  std::array<std::uint8_t, kBlake2b512Bytes> digest{};
  ByteView signed_bytes = package;
  if (signature.form == PackageSignature::Form::kPrehashed) {
    // sodium_init returns 1 when the library is already initialised and a negative value only on
    // failure, so repeated calls pass.
    check_invariant(sodium_init() >= 0, "initialisation de libsodium");
    // A null key of length 0 selects plain, unkeyed BLAKE2b, and the digest's size selects the
    // 512-bit output.
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (!crypto::verify_signature(key.key, signature.signature, signed_bytes)) {
    return refused("signature du paquet invalide");
  }
  // The signed message is the 64 signature bytes followed by the comment, so a comment signed
  // along with another package's signature fails here.
  Bytes comment_message(signature.signature.begin(), signature.signature.end());
  const ByteView comment = as_bytes(signature.trusted_comment);
  comment_message.insert(comment_message.end(), comment.begin(), comment.end());
  if (!crypto::verify_signature(key.key, signature.comment_signature, comment_message)) {
    return refused("commentaire de confiance falsifié");
  }
  if (signature.trusted_comment != trusted_comment) {
    return refused(fmt::format("commentaire de confiance « {} » au lieu de « {} »",
                               signature.trusted_comment, trusted_comment));
  }
  return {};
}

}  // namespace velto::updater
