#include "drive-core/crypto/name_digest.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "drive-core/base/fatal.h"

namespace velto::crypto {

std::string normalize_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  check_invariant(U_SUCCESS(status), "tables de normalisation Unicode");
  icu::UnicodeString composed = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size())), status);
  check_invariant(U_SUCCESS(status), "normalisation Unicode");
  // The root locale gives the default mapping with no language tailoring; ICU applies the
  // final-sigma context rule and the one-to-many mappings.
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

Sha256Digest name_hmac(const NameKeys& keys, std::string_view name) {
  return hmac_sha256(keys.hmac_key.bytes(), as_bytes(normalize_name(name)));
}

}  // namespace velto::crypto
