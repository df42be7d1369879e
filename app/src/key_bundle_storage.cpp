/*
 * Keeps a user's key bundle as hex text under one credential store entry, and falls back to a key
 * file when that entry gives nothing. Storing serializes the bundle, encodes it, writes the entry
 * and only then drops the key file; loading goes the other way, from text through hex to a bundle.
 * Loading wipes its text, and storing its bytes and text, before they return.
 */
#include "app/key_bundle_storage.h"

#include <sodium.h>

#include <filesystem>

#include "app/folders.h"
#include "drive-core/base/utf8.h"
#include "drive-core/crypto/secret_key.h"
#include "private_file.h"
#include "unicode_text.h"

namespace velto::app {
namespace {

void wipe(std::string& text) {
  crypto::wipe_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

void wipe(Bytes& bytes) { crypto::wipe_bytes(bytes); }

std::optional<crypto::KeyBundle> bundle_from_text(std::string_view text) {
  auto bytes = hex_decode(trim_white_space(text));
  if (!bytes) return std::nullopt;
  auto bundle = crypto::bundle_from_bytes(*bytes);
  // Comes before the check below so that the decoded bytes are wiped for a refused bundle too.
  wipe(*bytes);
  if (!bundle) return std::nullopt;
  return std::move(*bundle);
}

// The key file's text; none when there is no usable file (its user name refused as a file
// name included).
std::optional<std::string> key_file_text(std::string_view user) {
  auto path = key_file_path(user);
  if (!path) return std::nullopt;
  auto content = read_whole_file(*path);
  if (!content || !content->has_value()) return std::nullopt;
  std::string text = std::move(**content);
  if (utf8::first_error(text)) {
    wipe(text);
    return std::nullopt;
  }
  return text;
}

void delete_key_file(std::string_view user) {
  if (auto path = key_file_path(user)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

}  // namespace

void hex_encode(ByteView bytes, std::string& out) {
  if (bytes.empty()) return;
  const std::size_t at = out.size();
  // One byte more than the digits, since sodium_bin2hex also writes a terminating zero. Appending
  // 0a ff to "k=" gives at = 2, grows the text to 7 and cuts it back to 6: "k=0aff".
  out.resize(at + bytes.size() * 2 + 1);
  sodium_bin2hex(out.data() + at, bytes.size() * 2 + 1, bytes.data(), bytes.size());
  out.resize(at + bytes.size() * 2);  // without the terminator
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  hex_encode(bytes, out);
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  Bytes bytes(text.size() / 2);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at the first character that is no hex digit and can
  // still return 0: "12zz" yields one byte. Comparing the end and the length refuses such partly
  // read text.
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                     &end) != 0 ||
      end != text.data() + text.size() || length != bytes.size()) {
    wipe(bytes);
    return std::nullopt;
  }
  return bytes;
}

credentials::CredentialKey key_bundle_entry(std::string_view user) {
  return {app_folder_name(), std::string(user)};
}

std::optional<crypto::KeyBundle> load_key_bundle(credentials::CredentialStore& store,
                                                 std::string_view user) {
  auto entry = store.read(key_bundle_entry(user));
  std::optional<std::string> text;
  // A failed read and an absent entry both lead to the key file. An entry that is there but does
  // not decode gives none, without trying the file.
  if (entry && entry->has_value()) {
    text = std::move(**entry);
  } else {
    text = key_file_text(user);
  }
  if (!text) return std::nullopt;
  auto bundle = bundle_from_text(*text);
  wipe(*text);
  return bundle;
}

Result<void> store_key_bundle(credentials::CredentialStore& store, std::string_view user,
                              const crypto::KeyBundle& bundle) {
  Bytes bytes = crypto::bundle_to_bytes(bundle);
  std::string text = hex_encode(bytes);
  wipe(bytes);
  auto written = store.write(key_bundle_entry(user), text);
  wipe(text);
  if (!written) return written;
  // Reached only once the store has taken the entry; a failed write leaves the key file as it was.
  delete_key_file(user);
  return {};
}

Result<void> delete_key_bundle(credentials::CredentialStore& store, std::string_view user) {
  auto removed = store.remove(key_bundle_entry(user));
  // Runs even when the store's removal failed; the result tells of the store alone.
  delete_key_file(user);
  return removed;
}

}  // namespace velto::app
