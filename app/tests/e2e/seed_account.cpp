// velto_e2e_seed MASTER_URL USER PASSWORD SCRATCH_DIR
// Puts Documents/Photos/a.txt and Documents/b.txt into the account through the drive operations,
// as another computer of the user would, for the window's end-to-end test, and a folder whose
// items have long names (kLongNamesFolder), for the test of the window's layout. The files' bytes
// are written under SCRATCH_DIR first; b.txt's bytes are printed on stdout. Exits 0, or 1 with the
// error's text on stderr.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"

namespace {

using velto::Error;
using velto::Result;
namespace api = velto::api;
namespace drive = velto::drive;

// Also sent as the content of both long-named files, so those items hold these bytes under an
// unrelated extension.
constexpr std::string_view kPhotoBytes = "a.txt, dans Photos\n";
// Shared by the upload in seed and the print in main, which keeps stdout byte for byte equal to
// b.txt.
constexpr std::string_view kDocumentBytes = "b.txt : quelques octets connus\n";

constexpr std::string_view kLongNamesFolder = "Archives de l'association";
constexpr std::string_view kLongFolderName =
    "Comptes rendus des assemblées générales extraordinaires et des conseils d'administration";
constexpr std::string_view kLongFileName =
    "Présentation détaillée du budget prévisionnel pour les exercices 2026 à 2030 (version "
    "corrigée après relecture).pdf";
// Has no blank at which a line could be broken, unlike the two names above.
constexpr std::string_view kUnbrokenFileName =
    "rapport_financier_consolide_de_l_association_pour_l_exercice_deux_mille_vingt_six.xlsx";

// `dir` must exist, as ofstream creates the file but no folder. An earlier file of the same name
// is replaced.
Result<std::filesystem::path> write_scratch(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view bytes) {
  auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so it has to come before the test below. Stream errors stick, so
  // this one test covers a failed open, write or flush.
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("Écriture de {} impossible", path.string())));
  return path;
}

// Stops at the first step that fails and leaves on the account whatever the earlier steps made.
// Each folder's id feeds the calls that fill it, so parents have to come first.
Result<void> seed(std::string_view master, std::string_view user, std::string_view password,
                  const std::filesystem::path& scratch) {
  auto client = api::discover_servers(master);
  if (!client) return std::unexpected(Error(std::move(client).error()));
  auto bundle = VELTO_TRY(drive::unlock_account(**client, user, password));
  // The client is given away here, so unlock_account, which borrows it, has to run first; neither
  // the client nor the bundle may be used afterwards.
  std::shared_ptr<drive::Drive> account =
      VELTO_TRY(drive::open_drive(std::move(*client), std::string(user), std::move(bundle)));
  auto documents =
      VELTO_TRY(drive::create_folder(*account, account->root_folder_id(), "Documents"));
  auto photos = VELTO_TRY(drive::create_folder(*account, documents, "Photos"));
  std::filesystem::create_directories(scratch);
  auto photo_file = VELTO_TRY(write_scratch(scratch, "a.txt", kPhotoBytes));
  auto document_file = VELTO_TRY(write_scratch(scratch, "b.txt", kDocumentBytes));
  VELTO_TRY(drive::send_file(
      *account, {.parent_id = photos, .name = "a.txt", .path = photo_file, .mime = "text/plain"}));
  VELTO_TRY(drive::send_file(
      *account,
      {.parent_id = documents, .name = "b.txt", .path = document_file, .mime = "text/plain"}));

  auto archives = VELTO_TRY(
      drive::create_folder(*account, account->root_folder_id(), std::string(kLongNamesFolder)));
  VELTO_TRY(drive::create_folder(*account, archives, std::string(kLongFolderName)));
  // Only the item's name is long: .name is independent of .path, so a.txt's scratch file serves
  // twice and no long name is needed on the local disk.
  for (std::string_view name : {kLongFileName, kUnbrokenFileName}) {
    VELTO_TRY(drive::send_file(*account, {.parent_id = archives,
                                          .name = std::string(name),
                                          .path = photo_file,
                                          .mime = "application/octet-stream"}));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage : velto_e2e_seed MASTER_URL UTILISATEUR MOT_DE_PASSE DOSSIER\n");
    return 2;
  }
  // The development service answers in plain http on loopback.
  velto::api::allow_plain_loopback(true);
  // Plain http has to be allowed before this call, since seed begins with server discovery on
  // MASTER_URL.
  auto seeded = seed(argv[1], argv[2], argv[3], argv[4]);
  if (!seeded) {
    fmt::print(stderr, "velto_e2e_seed : {}\n", seeded.error().chain_text());
    return 1;
  }
  // Reached only after the whole seeding succeeded, so a failed run does not print the bytes.
  fmt::print("{}", kDocumentBytes);
  return 0;
}
