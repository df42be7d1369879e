// The sealed envelope and what is made of it, over "{text}\n{bytes}": the text is the
// associated data, the context of a wrapped key and the id of a sealed name, the bytes are both
// sealed values to open as they are and plaintexts to seal. Opening the raw bytes refuses them
// unless they authenticate; what is sealed opens back to itself with its own associated data
// only; a wrapped key opens only when it holds 32 bytes; a sealed name only when it is UTF-8.
#include <algorithm>
#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/utf8.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;
using velto::Bytes;

namespace {

const crypto::SecretKey& key() {
  static const crypto::SecretKey k = [] {
    crypto::SecretKey made;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i) made.mutable_bytes()[i] = std::uint8_t(~i);
    return made;
  }();
  return k;
}

constexpr std::string_view kWrongKeyText = "Déchiffrement impossible (clé ou données incorrectes)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 2);
  const std::string_view text = fields[0];
  const velto::ByteView bytes = velto::as_bytes(fields[1]);
  const Bytes plain(bytes.begin(), bytes.end());

  // As they are.
  if (auto opened = crypto::aead_open(key(), velto::as_bytes(text), bytes); !opened) {
    const std::string& message = opened.error().message();
    check_invariant(message == kWrongKeyText || (bytes.size() < crypto::kEnvelopeOverhead &&
                                                 message == "Données chiffrées trop courtes"),
                    "refus d'enveloppe");
  }
  (void)crypto::unwrap_key(key(), text, bytes);
  (void)crypto::decrypt_name(key(), text, bytes);

  // Sealed here.
  const crypto::Nonce nonce{};
  const Bytes sealed = crypto::aead_seal(key(), bytes, velto::as_bytes(text), nonce);
  check_invariant(sealed.size() == bytes.size() + crypto::kEnvelopeOverhead, "taille d'enveloppe");
  const auto opened = crypto::aead_open(key(), velto::as_bytes(text), sealed);
  check_invariant(opened && *opened == plain, "l'enveloppe ne s'ouvre pas");
  const std::string other = std::string(text) + "x";
  const auto elsewhere = crypto::aead_open(key(), velto::as_bytes(other), sealed);
  check_invariant(!elsewhere && elsewhere.error().message() == kWrongKeyText,
                  "enveloppe ouverte avec d'autres données associées");

  Bytes wrap_aad = velto::to_bytes(crypto::kKeyWrapLabel);
  wrap_aad.insert(wrap_aad.end(), text.begin(), text.end());
  const auto unwrapped =
      crypto::unwrap_key(key(), text, crypto::aead_seal(key(), bytes, wrap_aad, nonce));
  check_invariant(unwrapped.has_value() == (bytes.size() == crypto::kKeySize),
                  "clé enveloppée d'une autre taille");
  if (unwrapped) check_invariant(std::ranges::equal(unwrapped->bytes(), bytes), "clé changée");

  const auto name = crypto::decrypt_name(key(), text, sealed);
  check_invariant(name.has_value() == !velto::utf8::first_error(fields[1]),
                  "nom déchiffré qui n'est pas UTF-8");
  if (name) check_invariant(*name == fields[1], "nom changé");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  seeds.add("name", id + "\nrapport été.pdf");
  seeds.add("key", id + "\n" + std::string(32, 'k'));
  seeds.add("not-utf8", id + "\n\xff\xfe");
  seeds.add("empty", "\n");
  const Bytes sealed_name = crypto::aead_seal(key(), as_bytes("notes.txt"), as_bytes(id), {});
  seeds.add("sealed-name", id + "\n" + std::string(as_text(sealed_name)));
  Bytes wrap_aad = to_bytes(crypto::kKeyWrapLabel);
  wrap_aad.insert(wrap_aad.end(), id.begin(), id.end());
  const Bytes wrapped = crypto::aead_seal(key(), key().bytes(), wrap_aad, {});
  seeds.add("wrapped-key", id + "\n" + std::string(as_text(wrapped)));
  seeds.add("too-short", id + "\n" + std::string(39, 'x'));
}
