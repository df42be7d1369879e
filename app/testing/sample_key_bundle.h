// Key bundles for tests, each made of fixed bytes so two of them are easy to tell apart, and
// the steps the key-bundle tests share: a bundle's text, what loads, a key file written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "drive-core/crypto/key_bundle.h"

namespace velto::app::testing {

// A bundle whose three secrets hold `seed`, `seed + 1` and `seed + 2` in every byte.
inline crypto::KeyBundle sample_key_bundle(std::uint8_t seed = 0x11) {
  crypto::KeyBundle bundle;
  for (auto& byte : bundle.sign_seed.mutable_bytes()) byte = seed;
  for (auto& byte : bundle.opaque_secret.mutable_bytes()) {
    byte = static_cast<std::uint8_t>(seed + 1);
  }
  for (auto& byte : bundle.root_key.mutable_bytes()) byte = static_cast<std::uint8_t>(seed + 2);
  return bundle;
}

// The 194 characters a store keeps for `bundle`.
inline std::string key_bundle_text(const crypto::KeyBundle& bundle) {
  return hex_encode(crypto::bundle_to_bytes(bundle));
}

// The text of the bundle `load_key_bundle` gives, or none.
inline std::optional<std::string> loaded_key_bundle_text(credentials::CredentialStore& store,
                                                         std::string_view user) {
  auto bundle = load_key_bundle(store, user);
  if (!bundle) return std::nullopt;
  return key_bundle_text(*bundle);
}

// Writes `user`'s key file (and its folder) with `content`; returns its path.
inline std::filesystem::path write_key_file(std::string_view user, std::string_view content) {
  const std::filesystem::path path = key_file_path(user).value();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace velto::app::testing
