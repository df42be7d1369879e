// The facility as the update sequence uses it: a loopback update server, a key pair made for the
// run, packages signed by the publishing side's tool and a scratch install.
#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/testing/child_process.h"
#include "platform/updater/testing/loopback_update_server.h"
#include "platform/updater/testing/package_signer.h"
#include "platform/updater/testing/scratch_install.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackUpdateServer;
using testing::manifest_json;
using testing::PackageSigner;
using testing::ScratchInstall;
using Names = std::vector<std::string>;

// The trusted comment a package of this version must carry on the platform the tests are built
// for.
std::string comment_of(std::string_view version) {
  return package_trusted_comment(version, kUpdatePlatform);
}

// Each test gets its own server, key pair and install, so what one publishes or installs cannot
// reach another. The helpers follow the order of an update: publish a package, create an updater,
// then ask it for the available version.
class UpdaterTest : public ::testing::Test {
 protected:
  // Describes a program running as 0.2.1 from the scratch install, with a download folder inside
  // the same scratch folder. Tests change single fields of the returned copy.
  UpdaterEnvironment environment() {
    return {.running_version = "0.2.1",
            .program = install_.program(),
            .downloads = install_.scratch().file("cache/Velto-Drive/updates")};
  }

  UpdateSettings settings() {
    return {.endpoints = {server_.manifest_url()}, .pubkey = signer_.pubkey_setting()};
  }

  Updater updater(UpdaterEnvironment env) {
    auto made = Updater::create(settings(), std::move(env));
    EXPECT_TRUE(made) << made.error().chain_text();
    return std::move(*made);
  }
  Updater updater() { return updater(environment()); }

  // Serves `bytes` as the package of `version`, signed over `signed_bytes` with `comment`.
  void publish(std::string_view version, const std::string& bytes, const std::string& signed_bytes,
               const std::string& comment, const PackageSigner& signer) {
    // Each version has its own address while the manifest address stays the same, so publishing
    // again replaces the manifest and leaves earlier packages served.
    const std::string path = "/paquets/velto-drive-" + std::string(version);
    server_.serve(path, bytes);
    server_.serve("/latest.json",
                  manifest_json(version, server_.url(path), signer.sign(signed_bytes, comment)));
  }
  // The honest case: the bytes served are the bytes signed, with the matching comment and the
  // publisher's key.
  void publish(std::string_view version, const std::string& bytes) {
    publish(version, bytes, bytes, comment_of(version), signer_);
  }

  // The check's update; fails the test without one.
  AvailableUpdate available(const Updater& u) {
    auto found = u.check();
    EXPECT_TRUE(found) << found.error().chain_text();
    if (!found || !*found) {
      ADD_FAILURE() << "pas de mise à jour";
      // ADD_FAILURE does not leave the function, so a value is still needed; 0.0.0 stands for no
      // update.
      return {"0.0.0", {*SemanticVersion::parse("0.0.0"), {}, {}, {}}};
    }
    return std::move(**found);
  }

  // A download folder that was never made counts as empty. The error_code overloads keep a missing
  // path from throwing.
  bool downloads_left() {
    std::error_code error;
    const fs::path downloads = environment().downloads;
    return fs::exists(downloads, error) && !fs::is_empty(downloads, error);
  }

  LoopbackUpdateServer server_;
  PackageSigner signer_;
  // The program is only a short text, enough for tests that compare file contents and never run
  // it.
  ScratchInstall install_{"0.2.1", "programme 0.2.1"};
};

// Bad settings are refused when the updater is created, before a request is made. The errors show
// what is required: a key that reads, exactly one address, https for a host that is not loopback,
// and a path ending in the expected manifest name.
TEST_F(UpdaterTest, SettingsThatDoNotDecodeRefuseTheUpdater) {
  const std::string invalid = "Réglages de mise à jour invalides : ";
  const std::string key = signer_.pubkey_setting();
  struct Case {
    UpdateSettings settings;
    std::string error;
  };
  const Case cases[] = {
      {{{server_.manifest_url()}, ""},
       invalid + "Clé publique de mise à jour illisible : aucune clé dans les réglages"},
      {{{server_.manifest_url()}, "pas une clé"},
       invalid + "Clé publique de mise à jour illisible : base64 invalide"},
      {{{}, key}, invalid + "une adresse de manifeste attendue, 0 données"},
      {{{server_.manifest_url(), server_.manifest_url()}, key},
       invalid + "une adresse de manifeste attendue, 2 données"},
      {{{"http://updates.velto-drive.example/latest.json"}, key},
       invalid + "adresse de manifeste refusée : http://updates.velto-drive.example/latest.json"},
      {{{"https://updates.velto-drive.example/manifest.json"}, key},
       invalid +
           "adresse de manifeste refusée : https://updates.velto-drive.example/manifest.json"},
  };
  for (const Case& c : cases) {
    auto made = Updater::create(c.settings, environment());
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().chain_text(), c.error);
  }

  // The build's own manifest address passes; its key is whatever the build was given.
  UpdateSettings compiled = compiled_update_settings();
  EXPECT_EQ(compiled.windows_install_mode, "passive");
  // Holds for builds with and without a key: an empty key must make creation fail, and a key that
  // was given must let it succeed.
  EXPECT_EQ(compiled.pubkey.empty(), !Updater::create(compiled, environment()).has_value());
  compiled.pubkey = key;
  EXPECT_TRUE(Updater::create(compiled, environment()));
  // Tied to the project's version, so this line has to follow when that version changes.
  EXPECT_EQ(program_version(), "0.2.1");
}

// Three kinds of answer are told apart: an error, a success without an update, and a success with
// one. Only a version of higher precedence than the running 0.2.1 counts as an update.
TEST_F(UpdaterTest, TheCheckAnswersNoUpdateAnUpdateOrItsError) {
  // One signature, made for 0.2.2, is reused for the other versions, and "/p" is never served.
  // That works because the check reads the manifest without fetching the package or verifying its
  // signature.
  const std::string signature = signer_.sign("p", comment_of("0.2.2"));
  auto manifest = [&](std::string_view version) {
    return manifest_json(version, server_.url("/p"), signature);
  };
  std::string unreachable;
  {
    // The server lives only inside this block. Its address outlives it and is used at the end as
    // one where nothing answers.
    LoopbackUpdateServer gone;
    unreachable = gone.manifest_url();
  }
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> update;  // the version found
    std::string error;                  // empty: no error; else the chain's beginning
  };
  // Build metadata does not make 0.2.1+b42 newer, and 0.2.1-rc.1 comes before 0.2.1. In contrast
  // 0.3.0-beta.1 is offered, since its minor number already puts it ahead, and 0.10.0 is newer
  // because 10 is compared with 2 as a number.
  const Case cases[] = {
      {"no content", 204, "", std::nullopt, ""},
      {"the same version", 200, manifest("0.2.1"), std::nullopt, ""},
      {"an older one", 200, manifest("0.2.0"), std::nullopt, ""},
      {"the same with build metadata", 200, manifest("0.2.1+b42"), std::nullopt, ""},
      {"the running version's pre-release", 200, manifest("0.2.1-rc.1"), std::nullopt, ""},
      {"a newer one", 200, manifest("0.2.2"), "0.2.2", ""},
      {"a newer pre-release", 200, manifest("0.3.0-beta.1"), "0.3.0-beta.1", ""},
      {"a newer minor", 200, manifest("0.10.0"), "0.10.0", ""},
      {"a server error", 500, "panne", std::nullopt, "Manifeste de mise à jour : HTTP 500"},
      {"not found", 404, "", std::nullopt, "Manifeste de mise à jour : HTTP 404"},
      {"not JSON", 200, "<html>", std::nullopt, "Manifeste de mise à jour illisible: "},
      {"an unreadable version", 200, manifest("0.2"), std::nullopt,
       "Manifeste de mise à jour illisible: version illisible : « 0.2 »"},
      {"another platform only", 200,
       manifest_json("0.2.2", server_.url("/p"), signature, "windows-x86_64"), std::nullopt,
       "Manifeste de mise à jour sans paquet pour linux-x86_64"},
  };
  const Updater u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's answer at the same address, so a single updater serves the
    // whole table.
    server_.serve("/latest.json", c.body, c.status);
    auto found = u.check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().chain_text().starts_with(c.error)) << found.error().chain_text();
      continue;
    }
    // The outer result tells whether the check worked, the optional inside it whether there is an
    // update; they are tested one after the other.
    ASSERT_TRUE(found) << found.error().chain_text();
    ASSERT_EQ(found->has_value(), c.update.has_value());
    if (c.update) {
      EXPECT_EQ((*found)->version, *c.update);
    }
  }

  // The local variable hides the method of the same name, hence the explicit this.
  UpdateSettings settings = this->settings();
  settings.endpoints = {unreachable};
  auto far = Updater::create(settings, environment());
  ASSERT_TRUE(far);
  auto found = far->check();
  ASSERT_FALSE(found);
  // Only the beginning is compared, as the network layer's own words follow.
  EXPECT_TRUE(found.error().chain_text().starts_with(
      "Manifeste de mise à jour injoignable: Échec réseau : "))
      << found.error().chain_text();
}

// Follows a whole update: check, download, verification, install and switch of the current
// version. It then updates a second time with the same updater.
TEST_F(UpdaterTest, ANewerVersionIsInstalledAsCurrent) {
  const std::string package = std::string(200'000, 'n') + " 0.2.2";
  publish("0.2.2", package);
  const Updater u = updater();
  const AvailableUpdate update = available(u);
  EXPECT_EQ(update.version, "0.2.2");

  auto installed = u.download_and_install(update);
  ASSERT_TRUE(installed) << installed.error().chain_text();
  // Names the version that was current before the switch.
  EXPECT_EQ(installed->replaced, "0.2.1");
  EXPECT_EQ(install_.current_version(), "0.2.2");
  EXPECT_EQ(install_.program_bytes("0.2.2"), package);
  // The earlier version's program is left in place, unchanged.
  EXPECT_EQ(install_.program_bytes("0.2.1"), "programme 0.2.1");
  EXPECT_FALSE(downloads_left());
  // The target goes through "current" instead of naming a version folder, so it leads to whichever
  // version was switched to last.
  EXPECT_EQ(u.restart_target(), install_.layout().root() / "current/velto-drive");

  // The "Ed" form of the tool is accepted as well.
  const std::string next = "programme 0.2.3";
  // Published by hand because the publish helper leaves the signer's form at its default.
  server_.serve("/paquets/velto-drive-0.2.3", next);
  server_.serve("/latest.json", manifest_json("0.2.3", server_.url("/paquets/velto-drive-0.2.3"),
                                              signer_.sign(next, comment_of("0.2.3"),
                                                           PackageSigner::Form::kWhole)));
  // The updater still believes it runs 0.2.1, although 0.2.2 is current by now. The second update
  // goes through without a restart in between.
  auto again = u.download_and_install(available(u));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(install_.current_version(), "0.2.3");
}

// For each refused package the install must remain as it was: same current version, no new version
// folder, no file left in the download folder. The cases share one install, so a trace left by one
// would also show in the next.
TEST_F(UpdaterTest, RefusedPackagesInstallNothing) {
  const std::string package = "programme 0.2.2";
  PackageSigner stranger;
  struct Case {
    std::string name;
    // Run from the loop and not while the table is built, since the cases replace each other's
    // manifest and package on the server.
    std::function<void()> publish;
    std::string error;  // the chain's beginning
  };
  const std::string refused = "Signature de la mise à jour refusée: ";
  const std::string download =
      "Téléchargement de " + server_.url("/paquets/velto-drive-0.2.2") + " impossible: ";
  // The first three cases download fully and fail at verification. The next four fail on the
  // address or during the transfer, and the last on reading the signature. In the first, the
  // package is signed as "programme 0.2.2" but served as "programme 0.2.3", which has the same
  // length.
  const Case cases[] = {
      {"a byte changed after signing",
       [&] { publish("0.2.2", "programme 0.2.3", package, comment_of("0.2.2"), signer_); },
       refused + "signature du paquet invalide"},
      {"another key", [&] { publish("0.2.2", package, package, comment_of("0.2.2"), stranger); },
       refused + "paquet signé par une autre clé"},
      {"a signed 0.2.0 served as 0.2.2",
       [&] { publish("0.2.2", package, package, comment_of("0.2.0"), signer_); },
       refused + "commentaire de confiance « Velto-Drive 0.2.0 linux-x86_64 »"},
      {"an http address elsewhere than loopback",
       [&] {
         server_.serve("/latest.json",
                       manifest_json("0.2.2", "http://updates.velto-drive.example/velto-drive",
                                     signer_.sign(package, comment_of("0.2.2"))));
       },
       "Téléchargement de http://updates.velto-drive.example/velto-drive impossible: Adresse "
       "refusée : http://updates.velto-drive.example/velto-drive"},
      {"a package over 256 MiB",
       [&] {
         publish("0.2.2", package);
         // One byte over the limit, 268,435,456 + 1, where 256 MiB is 256 × 1,048,576.
         server_.serve_cut("/paquets/velto-drive-0.2.2", kMaxPackageBytes + 1, 0);
       },
       download + "Échec réseau : réponse trop volumineuse : plus de 268435456 octets"},
      {"a cut download",
       [&] {
         publish("0.2.2", package);
         server_.serve_cut("/paquets/velto-drive-0.2.2", 1000, 400);
       },
       download + "Échec réseau : "},
      {"a missing package",
       [&] {
         publish("0.2.2", package);
         server_.serve("/paquets/velto-drive-0.2.2", "", 404);
       },
       download + "HTTP 404"},
      {"an unreadable signature",
       [&] { server_.serve("/latest.json", manifest_json("0.2.2", server_.url("/p"), "!!")); },
       "Signature de la mise à jour illisible : base64 invalide"},
  };
  const Updater u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    // The check succeeds in each case, even with "!!" as the signature; the refusal belongs to the
    // download and install step.
    auto installed = u.download_and_install(available(u));
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().chain_text().starts_with(c.error))
        << installed.error().chain_text();
    EXPECT_EQ(install_.current_version(), "0.2.1");
    EXPECT_EQ(install_.versions(), Names{"0.2.1"});
    EXPECT_FALSE(downloads_left());
  }
  EXPECT_EQ(server_.hits("/p"), 0u);  // an unreadable signature is refused before downloading
}

// The check still reports the update to such a program. Only installing is refused, and that
// happens before the package is requested, as the count of hits shows.
TEST_F(UpdaterTest, AProgramOutsideAPerUserInstallIsNotUpdated) {
  publish("0.2.2", "programme 0.2.2");
  // Only the shape of the path counts: it has no versions folder above the program, unlike an
  // installed one.
  const fs::path build_tree = install_.scratch().file("build/app/velto-drive");
  UpdaterEnvironment env = environment();
  env.program = build_tree;
  const Updater u = updater(env);
  auto installed = u.download_and_install(available(u));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain_text(),
            "Cette installation ne se met pas à jour d'elle-même : " + build_tree.string());
  EXPECT_EQ(server_.hits("/paquets/velto-drive-0.2.2"), 0u);
  EXPECT_EQ(install_.current_version(), "0.2.1");
  // With no "current" to go through, a restart leads back to the program itself.
  EXPECT_EQ(u.restart_target(), build_tree);
}

// Two threads update the same install through one shared updater. Both must succeed, yet only one
// may write the new version.
TEST_F(UpdaterTest, TwoUpdatesAtOnceMakeOneConsistentInstall) {
  // 4 MiB, which gives the two downloads time to overlap.
  const std::string package(4u << 20, 'd');
  publish("0.2.2", package);
  const Updater u = updater();
  // Holds both threads until the second arrives, so that neither finishes before the other begins.
  std::barrier start(2);
  // Starts as failures, so a thread that returns early without an update is reported as "pas
  // lancé". Each thread writes only its own element, and the joins come before the reading, so no
  // lock is needed.
  std::vector<Result<InstalledVersion>> outcomes(2, fail("pas lancé"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto found = u.check();
      if (!found || !*found) return;
      outcomes[i] = u.download_and_install(**found);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) ASSERT_TRUE(outcome) << outcome.error().chain_text();
  // The thread that comes second finds the version already in place and still reports success,
  // with written false.
  EXPECT_EQ((outcomes[0]->written ? 1 : 0) + (outcomes[1]->written ? 1 : 0), 1);
  EXPECT_EQ(install_.current_version(), "0.2.2");
  EXPECT_EQ(install_.program_bytes("0.2.2"), package);
  EXPECT_EQ(install_.versions(), (Names{"0.2.1", "0.2.2"}));
  EXPECT_FALSE(downloads_left());
}

// Ties the shell script to the C++ side: an install laid out by the script must be recognized and
// updated by the updater, and the script must then cope with what the updater left.
TEST_F(UpdaterTest, TheUserInstallScriptMakesAnInstallTheUpdaterUpdates) {
  const fs::path prefix = install_.scratch().file("home/.local");
  const fs::path build = install_.scratch().file("velto-drive");
  testing::write_file(build, "programme 0.2.1 construit");
  // Owner only, 0700. The installed copy is expected to be 0755 below, so the script has to set
  // the mode itself and not copy it.
  fs::permissions(build, fs::perms::owner_all);
  // The arguments are taken by value, so putting the shell and the script in front does not touch
  // the caller's list.
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/bin/bash", VELTO_INSTALL_USER_SCRIPT});
    return velto::testing::ChildProcess::run(arguments);
  };
  auto installed = run({"--program", build.string(), "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.error;

  const fs::path root = prefix / "lib/velto-drive";
  const fs::path program = root / "versions/0.2.1/velto-drive";  // the project's version
  // The link is relative to the install folder, so it holds no absolute path.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.2.1");
  EXPECT_EQ(testing::read_file(prefix / "bin/velto-drive"), "programme 0.2.1 construit");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  ASSERT_TRUE(desktop::InstallLayout::holding(program));

  const std::string package = "programme 0.2.2";
  publish("0.2.2", package);
  UpdaterEnvironment env = environment();
  // Points the updater at the install made by the script instead of the fixture's own.
  env.program = program;
  const Updater u = updater(env);
  auto updated = u.download_and_install(available(u));
  ASSERT_TRUE(updated) << updated.error().chain_text();
  // The command in bin now gives the new program though the script was not run again, so it
  // follows "current".
  EXPECT_EQ(testing::read_file(prefix / "bin/velto-drive"), package);
  EXPECT_EQ(u.restart_target(), root / "current/velto-drive");
  EXPECT_EQ(testing::read_file(program), "programme 0.2.1 construit");  // kept

  // Installing by hand again switches the same way; what is in place is not written again.
  struct stat before {};
  // Taken before the second run. A file replaced by a new one would normally have another inode,
  // so an equal number afterwards means that the script kept the existing file.
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  auto again =
      run({"--program", build.string(), "--prefix", prefix.string(), "--version", "0.2.1"});
  ASSERT_EQ(again.status, 0) << again.error;
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.2.1");
  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Going back to 0.2.1 only moves the link; the newer version stays installed.
  EXPECT_TRUE(fs::exists(root / "versions/0.2.2/velto-drive"));

  // Joined to the versions folder, "../0.2.3" would lead out of it to "0.2.3" beside "current".
  // The script must refuse it, and the last line checks that no such folder appeared.
  auto refused =
      run({"--program", build.string(), "--prefix", prefix.string(), "--version", "../0.2.3"});
  EXPECT_NE(refused.status, 0);
  EXPECT_FALSE(fs::exists(root / "0.2.3"));
}

}  // namespace
}  // namespace velto::updater
