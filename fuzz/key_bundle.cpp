// The key bundle's 97-byte form over any bytes, and open_bundle over the same bytes sealed as a
// bundle. bundle_from_bytes accepts exactly 97 bytes starting with 1, and writing what it read
// gives the bytes back; open_bundle of the sealed bytes reads exactly what bundle_from_bytes
// reads; open_bundle of the input itself refuses it unless it authenticates.
#include "drive-core/crypto/key_bundle.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;

namespace {

const crypto::SecretKey& password_key() {
  static const crypto::SecretKey key = [] {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i) k.mutable_bytes()[i] = std::uint8_t(5 + i);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velto::ByteView bytes(data, size);
  const auto bundle = crypto::bundle_from_bytes(bytes);
  check_invariant(bundle.has_value() == (size == crypto::kBundleSize && data[0] == 1),
                  "bundle lu d'une autre forme");
  if (bundle) {
    check_invariant(crypto::bundle_to_bytes(*bundle) == velto::Bytes(bytes.begin(), bytes.end()),
                    "le bundle écrit ne redonne pas ses octets");
  } else {
    check_invariant(bundle.error().message() == "Bundle invalide", "refus du bundle");
  }
  const velto::Bytes sealed = crypto::aead_seal(
      password_key(), bytes, velto::as_bytes(crypto::kBundleLabel), crypto::Nonce{});
  const auto opened = crypto::open_bundle(password_key(), sealed);
  check_invariant(opened.has_value() == bundle.has_value(), "bundle ouvert et lu en désaccord");
  if (opened) {
    check_invariant(crypto::bundle_to_bytes(*opened) == crypto::bundle_to_bytes(*bundle),
                    "bundle ouvert et lu en désaccord");
  }
  (void)crypto::open_bundle(password_key(), bytes);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  crypto::KeyBundle bundle;
  for (std::size_t i = 0; i < crypto::kKeySize; ++i) {
    bundle.sign_seed.mutable_bytes()[i] = std::uint8_t(i);
    bundle.opaque_secret.mutable_bytes()[i] = std::uint8_t(0x40 + i);
    bundle.root_key.mutable_bytes()[i] = std::uint8_t(0x80 + i);
  }
  const Bytes plain = crypto::bundle_to_bytes(bundle);
  seeds.add("plain", plain);
  Bytes version_two = plain;
  version_two[0] = 2;
  seeds.add("version-two", version_two);
  seeds.add("one-short", ByteView(plain).first(96));
  seeds.add("sealed", crypto::aead_seal(password_key(), plain, as_bytes(crypto::kBundleLabel), {}));
  seeds.add("empty", "");
}
