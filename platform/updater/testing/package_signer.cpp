/*
 * Makes a key pair in a scratch folder and signs packages with it by running /usr/bin/minisign.
 * The constructor generates the pair, and all signing goes through write_signature_file, which
 * reads the secret key from that folder. sign first writes its bytes to a file for sign_file,
 * which returns the signature file in base64, the form pubkey_setting uses for the key. Failures
 * end in fatal or check_invariant, so callers have no error to handle.
 */
#include "platform/updater/testing/package_signer.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/child_process.h"
#include "drive-core/crypto/base64.h"

namespace velto::updater::testing {
namespace {

void run_minisign(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/minisign");
  const auto outcome = velto::testing::ChildProcess::run(arguments);
  if (outcome.status != 0) {
    // With the program path inserted in front, arguments[1] is the caller's first argument, -G or
    // -S, which tells the two uses apart.
    fatal(fmt::format("minisign {} : statut {} : {}", arguments[1], outcome.status, outcome.error));
  }
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Without this check a missing file would read as an empty one.
  check_invariant(static_cast<bool>(in), "fichier de test illisible");
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushed before the state is tested, because a write error may show only when the buffered
  // bytes go out.
  check_invariant(static_cast<bool>(out.flush()), "fichier de test impossible à écrire");
}

PackageSigner::PackageSigner() {
  // minisign names the key in the file's comment by its id in hexadecimal without leading
  // zeros, so about one key in 256 gives a shorter file than the 152 characters the build
  // setting takes. A publisher makes another key then; so does this signer.
  constexpr std::size_t kSettingLength = 152;
  constexpr int kAttempts = 20;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // -f lets a new attempt overwrite the pair of the one before, and -W makes a key without a
    // password, so that no prompt waits for input.
    run_minisign({"-G", "-f", "-W", "-p", public_key_file().string(), "-s",
                  folder_.file("secret.key").string()});
    // Base64 gives 152 characters for 112 to 114 bytes and 148 for 111. A full key file has 113
    // bytes, so losing one leading zero still passes and losing two leads to another attempt.
    if (pubkey_setting().size() == kSettingLength) return;
  }
  fatal("minisign ne donne pas de clé publique de 152 caractères");
}

std::filesystem::path PackageSigner::public_key_file() const { return folder_.file("public.key"); }

std::string PackageSigner::pubkey_setting() const {
  return crypto::b64_encode(as_bytes(read_file(public_key_file())));
}

void PackageSigner::write_signature_file(const std::filesystem::path& package,
                                         const std::filesystem::path& signature_file,
                                         std::string_view trusted_comment, Form form) const {
  std::vector<std::string> arguments = {"-S",
                                        "-s",
                                        folder_.file("secret.key").string(),
                                        "-m",
                                        package.string(),
                                        "-x",
                                        signature_file.string(),
                                        "-t",
                                        std::string(trusted_comment)};
  if (form == Form::kWhole) arguments.push_back("-l");
  run_minisign(std::move(arguments));
}

std::string PackageSigner::sign_file(const std::filesystem::path& package,
                                     std::string_view trusted_comment, Form form) const {
  // The name is the same on each call, so one signer must not sign from two threads at once. The
  // returned text is a copy and outlives the next signature.
  const std::filesystem::path signature_file = folder_.file("package.minisig");
  write_signature_file(package, signature_file, trusted_comment, form);
  return crypto::b64_encode(as_bytes(read_file(signature_file)));
}

std::string PackageSigner::sign(std::string_view package, std::string_view trusted_comment,
                                Form form) const {
  const std::filesystem::path file = folder_.file("package");
  write_file(file, package);
  return sign_file(file, trusted_comment, form);
}

}  // namespace velto::updater::testing
