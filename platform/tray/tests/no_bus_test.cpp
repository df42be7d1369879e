// Without a session bus the icon cannot be made, and says why.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/tray/status_notifier_tray.h"

namespace velto::tray {
namespace {

TEST(StatusNotifierTrayWithoutBus, CreatingTheIconFails) {
  velto::testing::ScratchFolder scratch;
  const std::string address = "unix:path=" + scratch.file("no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  StatusNotifierTray tray;
  auto made = tray.create_icon(
      TrayIconDescription{.image = RgbaImage{.width = 1, .height = 1, .pixels = {0, 0, 0, 255}},
                          .tooltip = "Velto-Drive",
                          .menu = {MenuEntry::item("quit", "Quitter", ItemState::enabled)}});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "bus de session injoignable");
  EXPECT_EQ(made.error().messages().size(), 2u) << made.error().chain_text();
}

}  // namespace
}  // namespace velto::tray
