/*
 * Checks that a program can replace itself with another one and that a failed replacement hands
 * control back. The first test calls restart_program in the test process with a path that cannot
 * start, and watches the order of its two callbacks. The second runs a real child that finds a
 * signed update on a loopback server, installs it in a scratch folder and restarts into it. The
 * child reports through its output, its exit status and a marker file.
 */
#include "platform/updater/program_restart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "drive-core/base/testing/child_process.h"
#include "platform/updater/package_signature.h"
#include "platform/updater/testing/loopback_update_server.h"
#include "platform/updater/testing/package_signer.h"
#include "platform/updater/testing/scratch_install.h"
#include "platform/updater/update_manifest.h"

namespace velto::updater {
namespace {

using testing::read_file;

// The release step has already run when the start fails, so recover must follow it and receive the
// same error that is returned.
TEST(Restart, AProgramThatCannotStartRecoversAfterReleasing) {
  std::vector<std::string> steps;
  const std::vector<std::string> arguments = {"--minimized"};
  const Error error = restart_program(
      "/nonexistent/current/velto-drive", arguments,
      {.release = [&] { steps.push_back("libéré"); },
       .recover = [&](const Error& e) { steps.push_back("repris : " + e.chain_text()); }});
  const std::string text =
      "/nonexistent/current/velto-drive ne démarre pas : No such file or directory";
  EXPECT_EQ(error.chain_text(), text);
  EXPECT_EQ(steps, (std::vector<std::string>{"libéré", "repris : " + text}));
}

// The probe, installed as 0.2.1 and holding the real single-instance guard, updates itself to
// a signed copy published as 0.2.2 and restarts into it; the new program must find the guard
// free, in the same process, with the same arguments.
TEST(Restart, AnInstalledProgramUpdatesItselfAndRunsAgainAsTheNewVersion) {
  // The same bytes serve as the installed program and as the package. The probe takes its version
  // from its folder's name, so one binary can act as both versions.
  const std::string probe = read_file(VELTO_UPDATER_RESTART_PROBE);
  testing::ScratchInstall install("0.2.1", probe);
  testing::PackageSigner signer;
  testing::LoopbackUpdateServer server;
  server.serve("/velto-drive", probe);
  server.serve("/latest.json",
               testing::manifest_json(
                   "0.2.2", server.url("/velto-drive"),
                   signer.sign(probe, package_trusted_comment("0.2.2", kUpdatePlatform))));
  // The runtime folder is private to its owner, as XDG_RUNTIME_DIR has to be, and lies in the
  // scratch folder.
  const auto runtime = install.scratch().file("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const auto marker = install.scratch().file("marqueur");

  velto::testing::ChildProcess child(
      {install.layout().stable_program().string(), "--profile", "essai"},
      {.environment = {{"VELTO_PROBE_MANIFEST_URL", server.manifest_url()},
                       {"VELTO_PROBE_PUBKEY", signer.pubkey_setting()},
                       {"VELTO_PROBE_MARKER", marker.string()},
                       {"XDG_RUNTIME_DIR", runtime.string()},
                       {"XDG_CACHE_HOME", install.scratch().file("cache").string()}},
       .working_folder = std::nullopt});
  ASSERT_TRUE(child.started());
  // Kept to compare with the marker: replacing the program inside the process leaves its pid
  // unchanged, whereas starting a second process would not.
  const pid_t pid = child.pid();
  EXPECT_EQ(child.read_line(), "0.2.1 premier");
  // Comes from the new program over the same output. Had the guard still been held, it would read
  // "0.2.2 pas premier".
  EXPECT_EQ(child.read_line(), "0.2.2 premier");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(marker), "0.2.2 " + std::to_string(pid) + " --profile essai");
  EXPECT_EQ(install.current_version(), "0.2.2");
  // The replaced version stays on disk beside the new one.
  EXPECT_EQ(install.versions(), (std::vector<std::string>{"0.2.1", "0.2.2"}));
}

}  // namespace
}  // namespace velto::updater
