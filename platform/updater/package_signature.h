// The detached Ed25519 signature of an update package, in the key and signature files of the
// signature tool the publishing side uses (minisign):
//   public-key file: "untrusted comment: …", then the base64 of "Ed", an 8-byte key id and the
//   32-byte public key;
//   signature file: "untrusted comment: …"; the base64 of "Ed" (the signature covers the file)
//   or "ED" (it covers the file's BLAKE2b-512), the key id and the 64-byte signature;
//   "trusted comment: {text}"; the base64 of the 64-byte signature of signature ‖ text.
// Each line ends with a line feed. Values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/signing.h"

namespace velto::updater {

inline constexpr std::size_t kKeyIdSize = 8;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

// The public half of the update-signing key.
struct UpdatePublicKey {
  KeyId key_id{};
  crypto::PublicKey key{};

  // From the setting `pubkey`: the base64 of the whole public-key file. Fails with "Clé
  // publique de mise à jour illisible : {cause}".
  [[nodiscard]] static Result<UpdatePublicKey> from_setting(std::string_view pubkey);
};

struct PackageSignature {
  enum class Form {
    kWhole,      // "Ed": Ed25519 over the package's bytes
    kPrehashed,  // "ED": Ed25519 over the package's BLAKE2b-512
  };
  Form form = Form::kPrehashed;
  KeyId key_id{};
  crypto::Signature signature{};
  std::string trusted_comment;            // the text after "trusted comment: "
  crypto::Signature comment_signature{};  // over `signature` ‖ `trusted_comment`

  // From the manifest's `signature`: the base64 of the whole signature file. Fails with
  // "Signature de la mise à jour illisible : {cause}".
  [[nodiscard]] static Result<PackageSignature> from_manifest(std::string_view signature);
};

// The trusted comment that the package of `version` for `platform` carries:
// "Velto-Drive {version} {platform}". The signature covers the package's bytes only; this
// comment binds it to one version and one platform, so that an older or another platform's
// signed package cannot be served under a newer version.
std::string package_trusted_comment(std::string_view version, std::string_view platform);

// Checks that `package` is signed by `key` and that its signature carries `trusted_comment`,
// itself signed. Fails with "Signature de la mise à jour refusée", whose cause says which check
// failed. Reads `package` once; it may be a mapping of any size.
[[nodiscard]] Result<void> verify_package(ByteView package, const PackageSignature& signature,
                                          const UpdatePublicKey& key,
                                          std::string_view trusted_comment);

}  // namespace velto::updater
