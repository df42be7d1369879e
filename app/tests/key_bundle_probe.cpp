// Runs the key bundle's calls on the Secret Service of the session it is started in, for tests
// that start it in sessions of other kinds (no bus, no service, a keyring not unlocked), and
// prints one line per step:
//   key_bundle_probe USER
//     1. writes a key file for USER holding one bundle (B), with a trailing line break;
//     2. "load: key file", "load: entry" or "load: none";
//     3. stores another bundle (A): "store: ok" or "store: error: {text}";
//     4. "key file: kept" or "key file: gone";
//     5. "load: …" again;
//     6. deletes: "delete: ok" or "delete: error: {text}".
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/testing/sample_key_bundle.h"
#include "platform/credentials/secret_service_store.h"

namespace {

using velto::app::testing::key_bundle_text;
using velto::app::testing::sample_key_bundle;
using velto::app::testing::write_key_file;

void print_outcome(const char* step, const velto::Result<void>& done) {
  if (done) {
    std::printf("%s: ok\n", step);
  } else {
    std::printf("%s: error: %s\n", step, done.error().chain_text().c_str());
  }
}

void print_load(velto::credentials::CredentialStore& store, const std::string& user) {
  auto bundle = velto::app::load_key_bundle(store, user);
  const char* from = "none";
  if (bundle && key_bundle_text(*bundle) == key_bundle_text(sample_key_bundle(0xB0)))
    from = "key file";
  if (bundle && key_bundle_text(*bundle) == key_bundle_text(sample_key_bundle(0xA0)))
    from = "entry";
  std::printf("load: %s\n", from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_bundle_probe USER\n");
    return 2;
  }
  const std::string user = argv[1];
  const std::filesystem::path key_file =
      write_key_file(user, key_bundle_text(sample_key_bundle(0xB0)) + "\n");

  velto::credentials::SecretServiceStore store;
  print_load(store, user);
  print_outcome("store", velto::app::store_key_bundle(store, user, sample_key_bundle(0xA0)));
  std::printf("key file: %s\n", std::filesystem::exists(key_file) ? "kept" : "gone");
  print_load(store, user);
  print_outcome("delete", velto::app::delete_key_bundle(store, user));
  return 0;
}
