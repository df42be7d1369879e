/*
 * Tests DownloadedPackage::fetch against a loopback server: the modes and lifetime of the
 * downloaded file, and the error text and empty folder after a failure. The fixture gives fetch a
 * downloads path inside a scratch folder. Each test sets up an answer, fetches it and checks both
 * the result and the disk.
 */
#include "platform/updater/package_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/updater/testing/loopback_update_server.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackUpdateServer;

// lstat does not follow links, so a link in place of the file would show its own mode. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// fs::is_empty throws on a missing folder, so callers also require the downloads folder itself to
// remain.
bool empty_folder(const fs::path& folder) { return fs::is_empty(folder); }

class Download : public ::testing::Test {
 protected:
  DownloadOptions options(std::size_t max_bytes = kMaxPackageBytes) {
    return {.downloads = downloads_, .max_bytes = max_bytes};
  }

  LoopbackUpdateServer server_;
  velto::testing::ScratchFolder scratch_;
  // Initialised from scratch_, which therefore has to be declared before it.
  const fs::path downloads_ = scratch_.file("cache/Velto-Drive/updates");
};

TEST_F(Download, ThePackageLiesInAPrivateFolderUntilItGoes) {
  const std::string body(300'000, 'q');
  server_.serve("/velto-drive", body);
  fs::path folder;
  {
    auto package = DownloadedPackage::fetch(server_.url("/velto-drive"), options());
    ASSERT_TRUE(package) << package.error().chain_text();
    folder = package->folder();
    EXPECT_EQ(folder.parent_path(), downloads_);
    EXPECT_EQ(mode_of(downloads_), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(package->file()), 0600u);
    EXPECT_EQ(as_text(package->bytes()), body);

    // The move has to carry folder and bytes over. Both objects are destroyed at the end of this
    // block, and only then must the folder be gone.
    DownloadedPackage moved = std::move(*package);
    EXPECT_EQ(moved.folder(), folder);
    EXPECT_EQ(as_text(moved.bytes()), body);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(empty_folder(downloads_));
}

TEST_F(Download, FailuresLeaveNothingBehind) {
  server_.serve("/gone", "plus là", 404);
  // One byte over the limit of 5000 used below.
  server_.serve("/large", std::string(5001, 'l'));
  server_.serve_cut("/cut", 100'000, 40'000);
  // Announces one byte too many and sends none, so the announced length alone has to cause the
  // refusal.
  server_.serve_cut("/huge", kMaxPackageBytes + 1, 0);
  struct Case {
    std::string url;
    std::size_t max_bytes;
    std::string cause;  // after "Téléchargement de {url} impossible: "; empty: any
  };
  // The last address is plain http outside loopback: it has to be refused although the server
  // object has allowed plain http on loopback.
  const Case cases[] = {
      {server_.url("/gone"), kMaxPackageBytes, "HTTP 404"},
      {server_.url("/large"), 5000,
       "Échec réseau : réponse trop volumineuse : plus de 5000 octets"},
      {server_.url("/huge"), kMaxPackageBytes,
       "Échec réseau : réponse trop volumineuse : plus de 268435456 octets"},
      {server_.url("/cut"), kMaxPackageBytes, ""},
      {"http://updates.velto-drive.example/velto-drive", kMaxPackageBytes,
       "Adresse refusée : http://updates.velto-drive.example/velto-drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto package = DownloadedPackage::fetch(c.url, options(c.max_bytes));
    ASSERT_FALSE(package);
    const std::string prefix = "Téléchargement de " + c.url + " impossible: ";
    EXPECT_TRUE(package.error().chain_text().starts_with(prefix + c.cause))
        << package.error().chain_text();
    // Checked after each case, so the trace names the one that left something behind.
    EXPECT_TRUE(empty_folder(downloads_));
  }
}

TEST_F(Download, AFolderThatCannotBeMadeIsAnError) {
  // A regular file stands where a parent folder is needed, so blocked / "updates" cannot be
  // created, whatever the user's rights.
  const fs::path blocked = scratch_.file("fichier");
  std::ofstream(blocked).put('x');
  server_.serve("/velto-drive", "p");
  auto package =
      DownloadedPackage::fetch(server_.url("/velto-drive"), {.downloads = blocked / "updates"});
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().chain_text().starts_with(
      "Téléchargement de " + server_.url("/velto-drive") + " impossible: création du dossier "))
      << package.error().chain_text();
  // No request arrived, which shows that the folder is made before the network is used.
  EXPECT_EQ(server_.hits("/velto-drive"), 0u);
}

}  // namespace
}  // namespace velto::updater
