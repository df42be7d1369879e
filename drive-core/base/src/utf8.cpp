#include "drive-core/base/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace velto::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 when the bytes there start no valid
// sequence. `bad` receives the length of the maximal invalid subpart (at least 1) in that case.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::optional<std::string> first_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(text, i, bad);
    if (n == 0) {
      return fmt::format("séquence UTF-8 invalide de {} octet(s) à la position {}", bad, i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view prefix_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string excerpt(std::string_view text, std::size_t count) {
  // A scalar takes at most 4 bytes and a replaced subpart at most 3, so the first `count`
  // scalars of the text all lie whole within its first 4 × `count` bytes.
  const std::size_t read = count > text.size() / 4 ? text.size() : count * 4;
  std::string decoded = decode_lossy(text.substr(0, read));
  const std::size_t kept = prefix_scalars(decoded, count).size();
  if (kept == decoded.size() && read == text.size()) return decoded;
  decoded.resize(kept);
  decoded += "\u2026";
  return decoded;
}

}  // namespace velto::utf8
