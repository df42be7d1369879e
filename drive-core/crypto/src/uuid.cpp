/*
 * Generates random version 4 UUIDs and parses UUID text into 16 bytes. The parser picks the
 * written form by length, braces or prefix, strips the decoration, and leaves the digits to one
 * shared routine. It accepts digits of either case and any version or variant.
 */
#include "drive-core/crypto/uuid.h"

#include <fmt/format.h>

#include <optional>

#include "drive-core/base/utf8.h"
#include "drive-core/crypto/random.h"

namespace velto::crypto {
namespace {

// Scalars of the text quoted in the error: the longest accepted form has 45.
constexpr std::size_t kQuotedScalars = 48;

// Returns -1 for anything but a hex digit, so the caller can test the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with a hyphen after digits 8, 12, 16 and 20 when `hyphens`.
std::optional<UuidBytes> parse_digits(std::string_view s, bool hyphens) {
  // The exact length, 32 digits plus 4 hyphens if present, keeps every index below within the
  // text.
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  UuidBytes out{};
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < out.size(); ++byte) {
    // Two digits make a byte, so the hyphens after digits 8, 12, 16 and 20 stand before bytes 4,
    // 6, 8 and 10.
    if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f", hi is 4 and lo is 15, giving 0x4F.
    out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

std::optional<UuidBytes> parse_any_form(std::string_view s) {
  if (s.size() == 32) return parse_digits(s, false);
  // Braces add 2 to the 36 characters of the hyphenated form, and the hyphens are required inside
  // them.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    return parse_digits(s.substr(1, 36), true);
  }
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix is matched in lower case only; text without it is tried as the plain hyphenated
  // form.
  if (s.starts_with(urn)) s.remove_prefix(urn.size());
  return parse_digits(s, true);
}

}  // namespace

std::string new_uuid_string() {
  UuidBytes b;
  fill_random(b);
  // The low four bits stay random: 0xAB becomes 0x4B. The line below keeps six, so 0xFF becomes
  // 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[b[i] >> 4];
    text += kDigits[b[i] & 0x0F];
  }
  return text;
}

Result<UuidBytes> parse_uuid(std::string_view text) {
  if (auto bytes = parse_any_form(text)) return *bytes;
  return fail(fmt::format("UUID invalide : {}", utf8::excerpt(text, kQuotedScalars)));
}

}  // namespace velto::crypto
