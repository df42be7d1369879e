#include "drive-core/crypto/base64.h"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>

#include "sodium_init.h"

namespace velto::crypto {
namespace {

std::string encode(ByteView bytes, int variant) {
  detail::ensure_sodium();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.pop_back();  // the terminating NUL
  return text;
}

bool in_standard_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The position of the first character that is neither of the alphabet nor "=", if any.
std::optional<std::size_t> first_foreign(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_standard_alphabet(text[i]) && text[i] != '=') return i;
  }
  return std::nullopt;
}

// libsodium only says that decoding failed; tell the user what is wrong with the text.
std::string describe_fault(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fmt::format("base64 invalide : longueur de {} caractères, pas un multiple de 4",
                       text.size());
  }
  return "base64 invalide : remplissage ou bits de fin incorrects";
}

}  // namespace

std::string b64_encode(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string b64url_encode(ByteView bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<Bytes> b64_decode(std::string_view text) {
  // libsodium's decoder (1.0.18) takes every byte from 0x80 up as "/": the alphabet is checked
  // here, before the text reaches it.
  if (auto position = first_foreign(text)) {
    return fail(fmt::format("base64 invalide : caractère interdit à la position {}", *position));
  }
  detail::ensure_sodium();
  // Without an ignore set, libsodium's decoder is strict: exact padding, zero spare bits, no
  // foreign character. `end` catches text left over after a complete final group.
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                                   &length, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) return fail(describe_fault(text));
  bytes.resize(length);
  return bytes;
}

}  // namespace velto::crypto
