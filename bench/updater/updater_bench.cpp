// The signature check of a 100 MiB update package, as the updater makes it (the file mapped,
// BLAKE2b-512 of it, Ed25519 of the digest and of the trusted comment), against the publishing
// side's own tool verifying the same file in the same run (`minisign -V`, process start
// included). Both read the file from the page cache. Wall-clock times: minisign's work is done
// in a child process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include "drive-core/base/testing/child_process.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/base64.h"
#include "platform/updater/mapped_file.h"
#include "platform/updater/package_signature.h"
#include "platform/updater/testing/package_signer.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageBytes = std::size_t{100} << 20;
const std::string kComment = "Velto-Drive 0.2.2 linux-x86_64";

struct Setup {
  velto::testing::ScratchFolder scratch;
  testing::PackageSigner signer;
  fs::path package = scratch.file("velto-drive");
  fs::path signature_file = scratch.file("velto-drive.minisig");
  std::string signature;
  UpdatePublicKey key;

  Setup() {
    std::string bytes(kPackageBytes, '\0');
    std::mt19937_64 random(24);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    testing::write_file(package, bytes);
    signer.write_signature_file(package, signature_file, kComment);
    signature = crypto::b64_encode(as_bytes(testing::read_file(signature_file)));
    auto parsed = UpdatePublicKey::from_setting(signer.pubkey_setting());
    if (!parsed) die(parsed.error().chain_text());
    key = *parsed;
  }

  [[noreturn]] static void die(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(1);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_VerifyPackage(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto mapped = MappedFile::open(s.package);
    if (!mapped) Setup::die(mapped.error().chain_text());
    auto signature = PackageSignature::from_manifest(s.signature);
    if (!signature) Setup::die(signature.error().chain_text());
    auto verified = verify_package(mapped->bytes(), *signature, s.key, kComment);
    if (!verified) Setup::die(verified.error().chain_text());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_VerifyWithMinisign(benchmark::State& state) {
  Setup& s = setup();
  const std::vector<std::string> command = {"/usr/bin/minisign",
                                            "-V",
                                            "-q",
                                            "-p",
                                            s.signer.public_key_file().string(),
                                            "-m",
                                            s.package.string(),
                                            "-x",
                                            s.signature_file.string()};
  for (auto _ : state) {
    auto outcome = velto::testing::ChildProcess::run(command);
    if (outcome.status != 0) Setup::die("minisign -V : " + outcome.error);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_VerifyWithMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace velto::updater

BENCHMARK_MAIN();
