#include "drive-core/crypto/name_digest.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <algorithm>

#include "drive-core/base/fatal.h"

namespace velto::crypto {

std::string normalize_name(std::string_view name) {
  // Most names are ASCII: NFC leaves ASCII alone and its lowercase mapping is A-Z to a-z.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  check_invariant(U_SUCCESS(status), "tables de normalisation Unicode");
  std::string composed;
  icu::StringByteSink<std::string> composed_sink(&composed, static_cast<int32_t>(name.size()));
  nfc->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())),
                     composed_sink, nullptr, status);
  check_invariant(U_SUCCESS(status), "normalisation Unicode");
  // The root locale ("") gives the default mapping with no language tailoring; ICU applies the
  // final-sigma context rule and the one-to-many mappings.
  std::string lower;
  icu::StringByteSink<std::string> lower_sink(&lower, static_cast<int32_t>(composed.size()));
  icu::CaseMap::utf8ToLower("", 0, composed, lower_sink, nullptr, status);
  check_invariant(U_SUCCESS(status), "minuscules Unicode");
  return lower;
}

Sha256Digest name_hmac(const NameKeys& keys, std::string_view name) {
  return hmac_sha256(keys.hmac_key.bytes(), as_bytes(normalize_name(name)));
}

}  // namespace velto::crypto
