// The domain labels: fixed ASCII texts placed in front of associated data or used as HKDF info,
// so that a value sealed or derived for one purpose is useless for any other. Each is defined
// here and nowhere else; the service and the web front end use the same values, so changing one
// makes every stored value of that kind unreadable.
#pragma once

#include <string_view>

namespace velto::crypto {

// Associated-data prefix of a wrapped folder or file key (followed by the item's id).
inline constexpr std::string_view kKeyWrapLabel = "vd.key-wrap";
// Associated-data prefix of sealed file metadata (followed by the file's id).
inline constexpr std::string_view kMetadataLabel = "vd.filemeta";
// The whole associated data of the sealed key bundle.
inline constexpr std::string_view kBundleLabel = "vd.key-bundle";
// HKDF info of a folder's name-encryption key.
inline constexpr std::string_view kNameEncryptionLabel = "vd.names";
// HKDF info of a folder's name-digest key.
inline constexpr std::string_view kNameDigestLabel = "vd.digest";
// HKDF info of the web hand-off key, and the first piece of the hand-off's associated data.
inline constexpr std::string_view kHandoffLabel = "vd.web-handoff";
// First line of the text signed to prove the sign-in: label, line feed, origin, line feed,
// challenge.
inline constexpr std::string_view kSignInProofLabel = "vd.auth";

static_assert(kKeyWrapLabel.size() == 11);
static_assert(kMetadataLabel.size() == 11);
static_assert(kBundleLabel.size() == 13);
static_assert(kNameEncryptionLabel.size() == 8);
static_assert(kNameDigestLabel.size() == 9);
static_assert(kHandoffLabel.size() == 14);
static_assert(kSignInProofLabel.size() == 7);

}  // namespace velto::crypto
