// parse_uuid over any text. An accepted text is, in lower case, one of the four forms of the
// bytes it gives; a refusal quotes a short excerpt of valid UTF-8, whatever the text.
#include "drive-core/crypto/uuid.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/utf8.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;

namespace {

// Hyphens go before bytes 4, 6, 8 and 10, so 16 bytes give groups of 8, 4, 4, 4 and 12 digits, 36
// characters in all.
std::string hyphenated(const crypto::UuidBytes& bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // The high half goes first: byte 0x0f gives '0', then 'f'.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Folds only the letters a hex digit can be. A prefix in capitals keeps its U, R and N, so it
    // equals none of the compared forms.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  const auto parsed = crypto::parse_uuid(text);
  if (parsed) {
    const std::string form = hyphenated(*parsed);
    std::string plain = form;
    std::erase(plain, '-');
    const std::string lower = ascii_lower(text);
    // Whole texts are compared, so stray spaces, a misplaced hyphen or braces around bare digits
    // would fail if the parser let them through.
    check_invariant(
        lower == form || lower == plain || lower == "{" + form + "}" || lower == "urn:uuid:" + form,
        "UUID accepté sous une forme inconnue");
    check_invariant(crypto::parse_uuid(form) == *parsed, "la forme écrite ne se relit pas");
  } else {
    const std::string& message = parsed.error().message();
    check_invariant(message.starts_with("UUID invalide : "), "refus de UUID sans son texte");
    // An excerpt cut in the middle of a multi-byte character would be caught here.
    check_invariant(!velto::utf8::first_error(message), "refus de UUID qui n'est pas UTF-8");
    // 48 scalars of at most 4 bytes, and "…".
    check_invariant(message.size() <= std::string_view("UUID invalide : ").size() + 48 * 4 + 3,
                    "refus de UUID trop long");
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string form = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  seeds.add("hyphenated", form);
  seeds.add("upper-case", "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  seeds.add("digits-only", "0f1e2d3c4b5a49788796a5b4c3d2e1f0");
  seeds.add("braces", "{" + form + "}");
  seeds.add("urn", "urn:uuid:" + form);
  // Right length and right digits; only the first hyphen is one place late.
  seeds.add("hyphen-misplaced", "0f1e2d3c4-b5a-4978-8796-a5b4c3d2e1f0");
  seeds.add("one-short", form.substr(0, 35));
  seeds.add("not-hex", "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1fg");
  seeds.add("file-id", "file-1");
}
