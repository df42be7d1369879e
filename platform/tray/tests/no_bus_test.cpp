// Without a session bus the icon cannot be made, and says why.
#include <gtest/gtest.h>

#include <vector>

#include "platform/tray/status_notifier_tray.h"

namespace velto::tray {
namespace {

TEST(StatusNotifierTrayWithoutBus, CreatingTheIconFails) {
  // The test session's bus address names a socket that nobody listens on.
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
