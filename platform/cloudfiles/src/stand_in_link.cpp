#include "platform/cloudfiles/stand_in_link.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace velto::cloudfiles {
namespace {

constexpr std::string_view kVersion = "v1";
constexpr std::size_t kLongestComponent = 255;
constexpr std::size_t kIdentityChunk = 240;
constexpr std::size_t kSideFileName = 32;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr std::uint32_t kModeBits = 07777;

std::string base64_of(ByteView bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), kBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kBase64);
  text.resize(text.size() - 1);  // its terminating zero
  return text;
}

// The bytes of canonical base64url text: none for text that does not encode back to itself.
std::optional<Bytes> bytes_of(std::string_view text) {
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, sodium reports success even when it stops at a foreign character, so
  // the stop position is compared with the end of the text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, kBase64) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  if (base64_of(bytes) != text) return std::nullopt;
  return bytes;
}

// Only lowercase hex digits pass, so a name taken from a link's target can hold neither a slash
// nor dots that would lead out of the side files' folder.
bool is_side_file_name(std::string_view name) {
  return name.size() == kSideFileName &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A number written as format_stand_in_target writes it: digits in `base`, no leading zero, no
// sign but an optional "-" before a non-zero value of a signed type.
template <typename Number>
std::optional<Number> number_of(std::string_view text, int base) {
  std::string_view digits = text;
  if (std::is_signed_v<Number> && digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if (digits != text && digits == "0") return std::nullopt;  // "-0"
  Number value{};
  // The digit check lets 8 and 9 through for base 8 too; from_chars stops at them. For "648" it
  // reads 64 and `end` falls short of the text, so nothing is returned.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "a//b" gives "a", "" and "b", and an empty text gives one empty part; the
// result always has a first element. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// A synced record with pin 0, size 5, mode 0644, write time 7 and no identity gives
// "{stand_in}/v1.s.0.5.644.7".
std::optional<std::string> format_stand_in_target(std::string_view stand_in,
                                                  const StandInRecord& record) {
  if (record.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      (record.mode & ~kModeBits) != 0 || record.pin > PinState::Inherit ||
      (record.side_file && (!is_side_file_name(*record.side_file) || !record.identity.empty()))) {
    return std::nullopt;
  }
  std::string target =
      fmt::format("{}/{}.{}.{}.{}.{:o}.{}", stand_in, kVersion, record.in_sync ? 's' : 'n',
                  static_cast<int>(record.pin), record.size, record.mode, record.write_time_ns);
  if (record.side_file) {
    target += "/r";
    target += *record.side_file;
  } else if (!record.identity.empty()) {
    const std::string text = base64_of(record.identity);
    // An identity of 375 bytes becomes 500 characters, written as chunks of 240, 240 and 20.
    for (std::size_t at = 0; at < text.size(); at += kIdentityChunk) {
      target += "/i";
      target += text.substr(at, kIdentityChunk);
    }
  }
  if (target.size() > kLongestStandInTarget) return std::nullopt;
  return target;
}

std::optional<StandInRecord> parse_stand_in_target(std::string_view target,
                                                   std::string_view stand_in) {
  if (target.size() > kLongestStandInTarget || stand_in.empty() || !target.starts_with(stand_in) ||
      target.size() <= stand_in.size() || target[stand_in.size()] != '/') {
    return std::nullopt;
  }
  const std::vector<std::string_view> components = split(target.substr(stand_in.size() + 1), '/');
  for (std::string_view component : components) {
    if (component.empty() || component.size() > kLongestComponent) return std::nullopt;
  }
  const std::vector<std::string_view> fields = split(components[0], '.');
  if (fields.size() != 6 || fields[0] != kVersion || (fields[1] != "s" && fields[1] != "n")) {
    return std::nullopt;
  }
  StandInRecord record;
  record.in_sync = fields[1] == "s";
  const auto pin = number_of<std::uint8_t>(fields[2], 10);
  const auto size = number_of<std::int64_t>(fields[3], 10);
  const auto mode = number_of<std::uint32_t>(fields[4], 8);
  const auto written = number_of<std::int64_t>(fields[5], 10);
  if (!pin || *pin > static_cast<std::uint8_t>(PinState::Inherit) || !size || *size < 0 || !mode ||
      (*mode & ~kModeBits) != 0 || !written) {
    return std::nullopt;
  }
  record.pin = static_cast<PinState>(*pin);
  record.size = static_cast<std::uint64_t>(*size);
  record.mode = *mode;
  record.write_time_ns = *written;
  // A side file must be the second and last component; with more components an "r" one fails the
  // check for "i" below.
  if (components.size() == 2 && components[1].starts_with('r')) {
    if (!is_side_file_name(components[1].substr(1))) return std::nullopt;
    record.side_file = std::string(components[1].substr(1));
    return record;
  }
  std::string text;
  for (std::size_t i = 1; i < components.size(); ++i) {
    const std::string_view chunk = components[i];
    const bool last = i + 1 == components.size();
    // Every chunk but the last must be full, so the same identity cannot be cut in two ways.
    if (!chunk.starts_with('i') || chunk.size() < 2 || chunk.size() - 1 > kIdentityChunk ||
        (!last && chunk.size() - 1 != kIdentityChunk)) {
      return std::nullopt;
    }
    text += chunk.substr(1);
  }
  if (!text.empty()) {
    auto identity = bytes_of(text);
    if (!identity || identity->empty()) return std::nullopt;
    record.identity = std::move(*identity);
  }
  return record;
}

}  // namespace velto::cloudfiles
