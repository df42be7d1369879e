// b64_decode over any text, and the encoders over any bytes. The decoder accepts exactly what
// b64_encode writes: a text it reads is the encoding of the bytes it gives; every refusal says
// what is wrong. The input's bytes, encoded, read back as themselves.
#include "drive-core/crypto/base64.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  if (const auto decoded = crypto::b64_decode(text)) {
    check_invariant(crypto::b64_encode(*decoded) == text, "base64 lu sans être la forme écrite");
  } else {
    check_invariant(decoded.error().message().starts_with("base64 invalide : "),
                    "refus de base64 sans sa description");
  }

  const velto::ByteView bytes(data, size);
  const std::string encoded = crypto::b64_encode(bytes);
  check_invariant(encoded.size() == (size + 2) / 3 * 4, "longueur du base64 écrit");
  const auto read_back = crypto::b64_decode(encoded);
  check_invariant(read_back && *read_back == velto::Bytes(bytes.begin(), bytes.end()),
                  "le base64 écrit ne se relit pas");
  const std::string url = crypto::b64url_encode(bytes);
  check_invariant(url.size() == (size * 4 + 2) / 3, "longueur du base64 URL écrit");
  for (char c : url) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    check_invariant(alphabet, "caractère hors de l'alphabet URL");
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, std::string> plain[] = {
      {"empty", ""},
      {"one", "f"},
      {"two", "fo"},
      {"three", "foo"},
      {"six", "foobar"},
      {"high-bits", "\xFB\xFF\xBF"},
      {"key", std::string(32, '\x5A')},
      {"wrapped-key", std::string(72, '\xC3')},
  };
  for (const auto& [name, bytes] : plain) {
    seeds.add("encoded-" + name, crypto::b64_encode(as_bytes(bytes)));
  }
  seeds.add("missing-padding", "Zm9vYg");
  seeds.add("padding-inside", "Zg==Zm9v");
  seeds.add("spare-bits", "Zh==");
  seeds.add("url-safe", "Zm9v-_8=");
  seeds.add("line-break", "Zm9v\nYg==");
}
