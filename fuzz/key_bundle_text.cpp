// The stored key bundle's text over any bytes: what the credential store hands back for the
// account. hex_decode reads exactly the texts of an even number of hexadecimal digits, and
// hex_encode of what it read is the text in lower case. load_key_bundle gives a bundle exactly
// when the text, without Unicode white space at either end (a reference list of the White_Space
// code points here), is the hexadecimal form of a valid bundle, and then that bundle; text that
// is not UTF-8 never gives one.
#include <cstdint>
#include <optional>
#include <string>

#include "app/key_bundle_storage.h"
#include "drive-core/base/fatal.h"
#include "drive-core/crypto/key_bundle.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace app = velto::app;
namespace credentials = velto::credentials;
namespace crypto = velto::crypto;

namespace {

// A store whose every entry holds the given text, as it is.
class OneTextStore final : public credentials::CredentialStore {
 public:
  // Only a view is kept, so the text must outlive the store.
  explicit OneTextStore(std::string_view text) : text_(text) {}

 private:
  // The key is ignored, so the account name the target passes has no effect on what is read.
  velto::Result<std::optional<std::string>> do_read(const credentials::CredentialKey&) override {
    return std::optional<std::string>(std::string(text_));
  }
  velto::Result<void> do_write(const credentials::CredentialKey&, std::string_view) override {
    return velto::fail("lecture seule");
  }
  velto::Result<void> do_remove(const credentials::CredentialKey&) override {
    return velto::fail("lecture seule");
  }

  std::string_view text_;
};

// The zero-width space U+200B and the byte order mark U+FEFF are not in the list, so a text with
// either at its start is refused, not trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of well-formed UTF-8, or none.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The first byte gives the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4
    // cannot start a well-formed sequence and get 0.
    std::size_t length = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
    // A sequence cut short by the end of the text is refused here, before its missing bytes would
    // be read.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The shift leaves just the payload bits of the first byte. For C2 A0, 0xC2 & 0x1F is 2, and
    // the loop makes it (2 << 6) | 0x20, which is U+00A0.
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (t & 0x3F);
    }
    // The smallest code point that needs each length, indexed by that length. E0 80 80 decodes to
    // 0, below 0x800, so it is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a
    // surrogate.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::optional<velto::Bytes> reference_hex(std::string_view text) {
  // An empty text passes and gives zero bytes, which hex_decode must accept as well.
  if (text.size() % 2 != 0) return std::nullopt;
  velto::Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!is_hex(text[i]) || !is_hex(text[i + 1])) return std::nullopt;
    // Both characters are already known to be digits, so one comparison separates 0-9 from the
    // letters. "7A" gives 7 * 16 + 10, that is 122.
    auto digit = [](char c) { return c <= '9' ? c - '0' : lower(c) - 'a' + 10; };
    bytes.push_back(std::uint8_t(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return bytes;
}

// The bundle the text should give: white space trimmed, then its hexadecimal form read.
std::optional<velto::Bytes> reference_bundle(std::string_view text) {
  // The whole text is decoded before anything is trimmed, so one malformed byte anywhere refuses
  // it, even outside the digits.
  const auto code_points = decode_utf8(text);
  if (!code_points) return std::nullopt;
  // Trimming works on code points because some white space takes several bytes in UTF-8. A text of
  // white space alone leaves an empty middle, whose zero bytes are then refused as a bundle.
  std::size_t start = 0, end = code_points->size();
  while (start < end && is_white_space((*code_points)[start])) ++start;
  while (end > start && is_white_space((*code_points)[end - 1])) --end;
  std::string middle;
  for (std::size_t i = start; i < end; ++i) {
    const char32_t c = (*code_points)[i];
    // Tested before the narrowing to char, which would otherwise turn U+0130 into 0x30, the digit
    // "0".
    if (c >= 0x80) return std::nullopt;
    middle.push_back(char(c));
  }
  auto bytes = reference_hex(middle);
  if (!bytes || !crypto::bundle_from_bytes(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  const auto decoded = app::hex_decode(text);
  // The raw text is used here, without trimming: hex_decode must refuse a line feed after the
  // digits, though load_key_bundle accepts it.
  const auto expected_bytes = reference_hex(text);
  check_invariant(decoded.has_value() == expected_bytes.has_value(), "hexadécimal lu à tort");
  if (decoded) {
    check_invariant(*decoded == *expected_bytes, "hexadécimal lu autrement");
    // Case is lost in decoding, so "00ff7A" must come back as "00ff7a".
    std::string lowered(text);
    for (char& c : lowered) c = lower(c);
    check_invariant(app::hex_encode(*decoded) == lowered, "hexadécimal écrit autrement");
  }
  OneTextStore store(text);
  const auto bundle = app::load_key_bundle(store, "demo");
  const auto expected = reference_bundle(text);
  check_invariant(bundle.has_value() == expected.has_value(), "bundle lu d'un texte à tort");
  if (bundle) {
    // The reference keeps bytes, not a bundle, so the loaded bundle is written out again to be
    // compared.
    check_invariant(crypto::bundle_to_bytes(*bundle) == *expected, "bundle lu autrement");
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  crypto::KeyBundle bundle;
  for (std::size_t i = 0; i < crypto::kKeySize; ++i) {
    bundle.sign_seed.mutable_bytes()[i] = std::uint8_t(i);
    bundle.opaque_secret.mutable_bytes()[i] = std::uint8_t(0x40 + i);
    bundle.root_key.mutable_bytes()[i] = std::uint8_t(0xA0 + i);
  }
  // A bundle of 97 bytes gives 194 digits, the number from which the cut seeds below are measured.
  const std::string hex = app::hex_encode(crypto::bundle_to_bytes(bundle));
  std::string upper = hex;
  for (char& c : upper) c = c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c;
  std::string version_two = hex;
  // The first byte is 1, written "01", so changing its second digit makes it 2 and leaves the
  // length valid.
  version_two[1] = '2';
  // Each text changes one thing about the stored form, on either side of a rule. Cutting at 192
  // digits leaves 96 whole bytes, which decode but are no bundle; cutting at 193 leaves an odd
  // number, which does not decode at all.
  const std::pair<std::string, std::string> texts[] = {
      {"stored", hex},
      {"upper-case", upper},
      {"line-feed", hex + "\n"},
      {"crlf", hex + "\r\n"},
      {"spaces-around", "  \t" + hex + " \n"},
      {"no-break-space", "\u00a0" + hex + "\u3000"},
      {"line-separator", hex + "\u2028\u2029"},
      {"next-line", "\u0085" + hex},
      {"zero-width-space", "\u200b" + hex},
      {"byte-order-mark", "\ufeff" + hex},
      {"space-inside", hex.substr(0, 100) + " " + hex.substr(100)},
      {"one-short", hex.substr(0, 192)},
      {"odd", hex.substr(0, 193)},
      {"one-long", hex + "00"},
      {"version-two", version_two},
      {"not-hex", "g" + hex.substr(1)},
      {"invalid-utf8-around", "\xff" + hex},
      {"invalid-utf8-after", hex + "\xc3"},
      {"surrogate-after", hex + "\xed\xa0\x80"},
      {"overlong-space", "\xc0\xa0" + hex},
      {"nul-after", hex + std::string(1, '\0')},
      {"empty", ""},
      {"white-only", " \n\t "},
      {"short-hex", "00ff7A"},
      {"sign", "+" + hex.substr(1)},
  };
  for (const auto& [name, text] : texts) seeds.add(name, text);
}
