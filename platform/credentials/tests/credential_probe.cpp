// Runs operations of the Secret Service store in turn and prints the outcome of each on one
// line, for tests that run it in sessions of other kinds (no bus, no service, a locked keyring):
//   credential_probe OPERATION... with OPERATION one of
//     read SERVICE ACCOUNT            -> "secret: {text}", "none" or "error: {text}"
//     write SERVICE ACCOUNT SECRET    -> "ok" or "error: {text}"
//     remove SERVICE ACCOUNT          -> "ok" or "error: {text}"
#include <cstdio>
#include <string_view>

#include "platform/credentials/secret_service_store.h"

namespace {

void print_outcome(const velto::Result<void>& done) {
  if (done) {
    std::printf("ok\n");
  } else {
    std::printf("error: %s\n", done.error().chain_text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using velto::credentials::CredentialKey;
  velto::credentials::SecretServiceStore store;
  for (int at = 1; at < argc;) {
    const std::string_view operation = argv[at];
    const int needed = operation == "write" ? 4 : 3;
    if ((operation != "read" && operation != "write" && operation != "remove") ||
        at + needed > argc) {
      std::fputs("usage: credential_probe (read|write|remove SERVICE ACCOUNT [SECRET])...\n",
                 stderr);
      return 2;
    }
    const CredentialKey key{argv[at + 1], argv[at + 2]};
    if (operation == "read") {
      auto secret = store.read(key);
      if (!secret) {
        std::printf("error: %s\n", secret.error().chain_text().c_str());
      } else if (!*secret) {
        std::printf("none\n");
      } else {
        std::printf("secret: %s\n", (*secret)->c_str());
      }
    } else if (operation == "write") {
      print_outcome(store.write(key, argv[at + 3]));
    } else {
      print_outcome(store.remove(key));
    }
    at += needed;
  }
  return 0;
}
