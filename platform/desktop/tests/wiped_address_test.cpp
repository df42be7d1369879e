// The hand-off address holds a secret: every copy the opener makes is zeroed before its memory
// goes back. A program of its own (freed_memory_watch.h replaces operator delete), in folders
// of its own where no browser is installed, so that nothing is launched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "drive-core/base/testing/freed_memory_watch.h"
#include "drive-core/base/testing/scoped_variable.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "platform/desktop/opener.h"

namespace velto::desktop {
namespace {

namespace fs = std::filesystem;
using velto::testing::ScopedVariable;

TEST(WipedAddress, NoCopyOfAHandOffAddressIsFreedUnwiped) {
  velto::testing::ScratchFolder scratch;
  fs::create_directory(scratch.file("run"));
  const ScopedVariable runtime("XDG_RUNTIME_DIR", scratch.file("run").string());
  const ScopedVariable data_home("XDG_DATA_HOME", scratch.file("data").string());
  const ScopedVariable data_dirs("XDG_DATA_DIRS", scratch.file("data-dirs").string());
  const ScopedVariable config_home("XDG_CONFIG_HOME", scratch.file("config").string());
  const ScopedVariable config_dirs("XDG_CONFIG_DIRS", scratch.file("config-dirs").string());
  const std::string secret = "c2VjcmV0LWR1LXBhc3NhZ2UtZGUtbGEtbWFpbi0xMjM0NTY3";
  const std::string url = "https://app.velto-drive.example/connexion#handoff=" + secret;
  {
    velto::testing::FreedMemoryWatch watch(secret);
    {
      std::string unwiped(url);  // the watch sees a copy freed as it is
    }
    ASSERT_EQ(watch.hits(), 1u);
    auto opened = open_url_through_page(url);
    ASSERT_FALSE(opened);  // no browser here
    EXPECT_EQ(opened.error().chain_text(), "aucun navigateur par défaut");
    EXPECT_EQ(watch.hits(), 1u);  // none more
  }
  // The page that could not be handed over is gone at once.
  EXPECT_TRUE(fs::is_empty(scratch.file("run") / "velto-drive"));
}

}  // namespace
}  // namespace velto::desktop
