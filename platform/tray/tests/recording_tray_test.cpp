// The recording tray keeps to the rules of the real one where the program can tell.
#include "platform/tray/testing/recording_tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::tray::testing {
namespace {

// The handler holds a reference to `chosen`, so the vector must outlive any call to it. Both items
// sit inside a submenu, so finding them by id means searching below the top level.
TrayIconDescription description(std::vector<std::string>& chosen) {
  return TrayIconDescription{
      .image = RgbaImage{.width = 1, .height = 1, .pixels = {1, 2, 3, 4}},
      .tooltip = "Velto-Drive",
      .menu = {MenuEntry::submenu("Suspendre",
                                  {MenuEntry::item("resume", "Reprendre", ItemState::disabled),
                                   MenuEntry::item("pause-0", "30 minutes", ItemState::enabled)})},
      .on_menu_item = [&chosen](std::string_view id) { chosen.emplace_back(id); }};
}

TEST(RecordingTray, OnlyEnabledKnownItemsOfTheLiveIconCanBeChosen) {
  RecordingTray tray;
  std::vector<std::string> chosen;
  auto icon = tray.create_icon(description(chosen));
  ASSERT_TRUE(icon.has_value());
  // Refused because the item is disabled; the next id is refused because the menu has no such
  // item.
  EXPECT_FALSE(tray.choose("resume"));
  EXPECT_FALSE(tray.choose("pause-9"));
  EXPECT_TRUE(tray.choose("pause-0"));

  (*icon)->set_item_state("resume", ItemState::enabled);
  (*icon)->set_item_state("pause-9", ItemState::enabled);
  EXPECT_EQ(tray.item_state("resume"), ItemState::enabled);
  // Setting the state of an unknown id is dropped and does not add an item.
  EXPECT_EQ(tray.item_state("pause-9"), std::nullopt);
  EXPECT_TRUE(tray.choose("resume"));
  // The three refused choices never reached the handler.
  EXPECT_EQ(chosen, (std::vector<std::string>{"pause-0", "resume"}));

  // "resume" was enabled and chosen just above, so the refusal below can only come from the icon
  // being gone.
  icon->reset();
  EXPECT_FALSE(tray.icon_alive());
  EXPECT_FALSE(tray.choose("resume"));
}

TEST(RecordingTray, RecordsPicturesAndTooltipsOfTheLastIconOnly) {
  RecordingTray tray;
  std::vector<std::string> chosen;
  // The failure is used up by one creation; the two that follow succeed.
  tray.fail_next_creation(Error("bus de session injoignable"));
  auto refused = tray.create_icon(description(chosen));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bus de session injoignable");

  auto first = tray.create_icon(description(chosen));
  auto second = tray.create_icon(description(chosen));
  ASSERT_TRUE(first.has_value() && second.has_value());
  (*first)->set_tooltip("ancienne");
  (*second)->set_tooltip("Velto-Drive — À jour");
  (*second)->set_image(RgbaImage{.width = 1, .height = 1, .pixels = {9, 9, 9, 9}});
  // Three creations were asked for, but the refused one is not counted.
  EXPECT_EQ(tray.icons_created(), 2u);
  // The first entry is the second icon's initial tooltip. Creating that icon dropped what the
  // first had recorded, and "ancienne", set through the older icon while it still lives, leaves no
  // trace.
  EXPECT_EQ(tray.tooltips(), (std::vector<std::string>{"Velto-Drive", "Velto-Drive — À jour"}));
  // One picture from the description and one from `set_image`.
  ASSERT_EQ(tray.images().size(), 2u);
  EXPECT_EQ(tray.images().back().pixels, (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

// The labels differ, but the id alone decides what counts as a repeat.
TEST(RecordingTray, RefusesAMenuWithARepeatedId) {
  RecordingTray tray;
  auto refused = tray.create_icon(
      TrayIconDescription{.menu = {MenuEntry::item("open", "A", ItemState::enabled),
                                   MenuEntry::item("open", "B", ItemState::enabled)}});
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(tray.icons_created(), 0u);
}

}  // namespace
}  // namespace velto::tray::testing
