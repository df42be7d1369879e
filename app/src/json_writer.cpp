/*
 * Appends single JSON values to the caller's text, which is never cleared; each optional form
 * falls back to null.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>

#include "drive-core/base/utf8.h"
#include "drive-core/crypto/canonical_json.h"

namespace velto::app::json_out {

void string(std::string& out, std::string_view text) {
  // Plain ASCII is valid UTF-8, so the UTF-8 check runs only for other texts, and decode_lossy
  // only when that check finds an error.
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii && utf8::first_error(text)) {
    crypto::append_canonical_string(out, utf8::decode_lossy(text));
    return;
  }
  crypto::append_canonical_string(out, text);
}

void optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    string(out, *text);
  } else {
    out += "null";
  }
}

void u64(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, so the buffer suffices and the error code is not needed.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    u64(out, *value);
  } else {
    out += "null";
  }
}

void number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::string_view written(digits, static_cast<std::size_t>(end - digits));
  out += written;
  // 1536 comes out as "1536" and gets ".0"; 100000 comes out as "1e+05" and stays, since the
  // exponent already sets it apart from an integer.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace velto::app::json_out
