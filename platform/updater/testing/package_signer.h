// The publishing side of updates, for tests and benchmarks: a key pair made for this object
// with the signature tool (`minisign -G -W`, no password) in a scratch folder, and packages
// signed with it (`minisign -S`); its public key is always one the build setting takes.
// Stops the program when minisign is missing or fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "drive-core/base/testing/scratch_folder.h"

namespace velto::updater::testing {

class PackageSigner {
 public:
  enum class Form {
    kPrehashed,  // "ED", minisign's default
    kWhole,      // "Ed", minisign -l
  };

  PackageSigner();

  // The setting `pubkey`: the base64 of the public-key file.
  [[nodiscard]] std::string pubkey_setting() const;
  [[nodiscard]] std::filesystem::path public_key_file() const;

  // The manifest's `signature` of the file `package`: the base64 of the signature file.
  [[nodiscard]] std::string sign_file(const std::filesystem::path& package,
                                      std::string_view trusted_comment,
                                      Form form = Form::kPrehashed) const;
  // The same for bytes given here, written to a file of the scratch folder first.
  [[nodiscard]] std::string sign(std::string_view package, std::string_view trusted_comment,
                                 Form form = Form::kPrehashed) const;
  // The signature file itself, written by `minisign -S -x {signature_file}`.
  void write_signature_file(const std::filesystem::path& package,
                            const std::filesystem::path& signature_file,
                            std::string_view trusted_comment, Form form = Form::kPrehashed) const;

 private:
  velto::testing::ScratchFolder folder_;
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);
// Writes `content` to `path`, replacing it.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace velto::updater::testing
