// parse_meta over any text, and decrypt_meta over the same text sealed as the metadata of a
// file. A metadata read, written again by encode_meta, reads back as itself; decrypt_meta of the
// sealed text reads exactly what parse_meta reads, refusals included; decrypt_meta of the input
// itself as sealed bytes refuses it unless it authenticates.
#include "drive-core/crypto/file_meta.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;

namespace {

// The same identifier goes into the associated data and into decrypt_meta; if the two differed, no
// sealed text would open.
constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// Fixed bytes 0, 1, 2 and so on, so that the "sealed" seed, written in one run, still opens in
// another.
const crypto::SecretKey& file_key() {
  static const crypto::SecretKey key = [] {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i) k.mutable_bytes()[i] = std::uint8_t(i);
    return k;
  }();
  return key;
}

// The label then the file identifier, with nothing between them. This must be the associated data
// decrypt_meta builds for itself, or valid metadata would fail to open and break the agreement
// checked below.
velto::Bytes metadata_aad() {
  velto::Bytes aad = velto::to_bytes(crypto::kMetadataLabel);
  aad.insert(aad.end(), kFileId.begin(), kFileId.end());
  return aad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velto::ByteView text(data, size);
  const auto meta = crypto::parse_meta(text);
  if (meta) {
    const auto encoded = crypto::encode_meta(*meta);
    // Writing can fail, so success is checked before the result is dereferenced.
    check_invariant(encoded.has_value(), "métadonnées lues qui ne s'écrivent pas");
    check_invariant(crypto::parse_meta(*encoded) == *meta,
                    "les métadonnées écrites ne se relisent pas");
  }
  // A fixed nonce makes a replayed input give the same sealed bytes each time.
  const crypto::Nonce nonce{};
  const velto::Bytes sealed = crypto::aead_seal(file_key(), text, metadata_aad(), nonce);
  const auto opened = crypto::decrypt_meta(file_key(), kFileId, sealed);
  check_invariant(opened.has_value() == meta.has_value(), "déchiffrées et lues en désaccord");
  if (meta) {
    // The check above has shown that both readings succeeded, so opened holds a value here, and an
    // error in the other branch.
    check_invariant(*opened == *meta, "déchiffrées et lues en désaccord");
  } else {
    // Sealing is done with the right key, so a refusal can come only from the text, and its
    // message must be the one parse_meta gives.
    check_invariant(opened.error().message() == meta.error().message(),
                    "déchiffrées et lues refusées autrement");
  }
  (void)crypto::decrypt_meta(file_key(), kFileId, text);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, crypto::FileMeta> metas[] = {
      {"plain", {"rapport.pdf", "application/pdf", 1234, 1'700'000'000}},
      {"no-time", {"notes.txt", "text/plain", 0, std::nullopt}},
      {"unicode", {"été 😀 \"x\"\\.txt", "", 18446744073709551615ull, 0}},
      {"controls", {"a\tb\nc\x01", "x/y", 7, 9}},
  };
  for (const auto& [name, meta] : metas) seeds.add(name, *crypto::encode_meta(meta));
  seeds.add("array", R"(["a.txt","text/plain",3,null])");
  seeds.add("array-short", R"(["a.txt","text/plain",3])");
  seeds.add("extra-member", R"({"name":"a","mime":"","size":1,"modified":null,"x":[1]})");
  seeds.add("duplicate", R"({"name":"a","name":"b","mime":"","size":1})");
  seeds.add("negative-size", R"({"name":"a","mime":"","size":-1})");
  // Random bytes practically never authenticate, so this seed is what takes the target's last call
  // past decryption.
  seeds.add("sealed", crypto::aead_seal(file_key(), *crypto::encode_meta(metas[0].second),
                                        metadata_aad(), crypto::Nonce{}));
}
