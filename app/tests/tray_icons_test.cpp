// The tray icon set: the seven embedded pictures decoded once, the animation twice over, each
// picture with its badge.
#include "app/tray_icons.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "app/tray-icons/tray_icon_files.h"

namespace velto::app {
namespace {

std::array<std::uint8_t, 4> rgba_at(const tray::RgbaImage& image, int x, int y) {
  const std::uint8_t* pixel = image.pixel(x, y);
  return {pixel[0], pixel[1], pixel[2], pixel[3]};
}

TEST(TrayIconSet, SevenPicturesOf32By32AndEightFrames) {
  const TrayIconSet& icons = TrayIconSet::embedded();
  EXPECT_EQ(&icons, &TrayIconSet::embedded());  // decoded once, shared
  std::vector<const tray::RgbaImage*> all{&icons.idle, &icons.paused, &icons.offline};
  for (const tray::RgbaImage& frame : icons.frames) all.push_back(&frame);
  for (const tray::RgbaImage* image : all) {
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->height, 32);
    EXPECT_EQ(image->pixels.size(), 32u * 32u * 4u);
  }
  // The four animation pictures in order, then the same four again.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(icons.frames[i], icons.frames[i + 4]) << i;
    EXPECT_NE(icons.frames[i], icons.frames[(i + 1) % 4]) << i;
  }
  EXPECT_NE(icons.idle, icons.paused);
  EXPECT_NE(icons.idle, icons.offline);
}

TEST(TrayIconSet, BadgesShowTheirColourAtTheirCentre) {
  const TrayIconSet& icons = TrayIconSet::embedded();
  constexpr std::array<std::uint8_t, 4> kBlue{0x2f, 0x6f, 0xde, 0xff};
  constexpr std::array<std::uint8_t, 4> kGreen{0x1e, 0x8e, 0x4e, 0xff};
  // (23, 23) is the centre of the badge at the lower right; idle has none there.
  EXPECT_EQ(rgba_at(icons.idle, 23, 23), kBlue);
  EXPECT_EQ(rgba_at(icons.paused, 23, 23), (std::array<std::uint8_t, 4>{0xb7, 0x79, 0x1f, 0xff}));
  EXPECT_EQ(rgba_at(icons.offline, 23, 23), (std::array<std::uint8_t, 4>{0xc0, 0x39, 0x2b, 0xff}));
  for (const tray::RgbaImage& frame : icons.frames) EXPECT_EQ(rgba_at(frame, 23, 23), kGreen);
}

TEST(TrayIconSet, APictureThatDoesNotDecodeFailsWithIcone) {
  namespace files = tray_icon_files;
  const std::array<unsigned char, 8> broken{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  auto decoded = TrayIconSet::decode(
      {.idle = files::idle_png,
       .paused = files::paused_png,
       .offline = files::offline_png,
       .animation = {files::sync_0_png, files::sync_1_png, broken, files::sync_3_png}});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "icône");
  EXPECT_GT(decoded.error().messages().size(), 1u);  // the decoder's cause is kept
}

}  // namespace
}  // namespace velto::app
