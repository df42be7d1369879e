// The embedded tray icons: the bytes of the committed PNGs, decodable, with the colours the
// artwork promises where the program and the user look.
#include "app/tray-icons/tray_icon_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/tray/png_decoder.h"

namespace velto::app {
namespace {

namespace files = tray_icon_files;

// Compares the embedded tray pictures with the PNG files on disk, then decodes them to check size,
// corner transparency, chosen colours and that the animation frames differ. The first test goes
// through `read_file`, which gives an empty vector when a file cannot be opened, so the folder
// VELTO_TRAY_ICONS_DIR must exist at run time. The others work on the embedded bytes alone through
// `decode`, and no test depends on another.
std::vector<unsigned char> read_file(const std::string& name) {
  std::ifstream in(std::string(VELTO_TRAY_ICONS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed decode is recorded as a test failure with its chain of causes, then a default image is
// returned so that the caller can go on. The error is read only when the expectation fails.
tray::RgbaImage decode(std::span<const unsigned char> png) {
  auto image = tray::decode_png(png);
  EXPECT_TRUE(image.has_value()) << image.error().chain_text();
  return image ? std::move(*image) : tray::RgbaImage{};
}

TEST(TrayIconFiles, EmbedTheCommittedPngsByteForByte) {
  const auto all = files::files();
  // Stops the test on a wrong count, since the checks below index up to `all[6]`.
  ASSERT_EQ(all.size(), 7u);
  for (const files::EmbeddedFile& file : all) {
    const std::vector<unsigned char> on_disk = read_file(std::string(file.name));
    ASSERT_FALSE(on_disk.empty()) << file.name;
    EXPECT_TRUE(std::ranges::equal(file.bytes, on_disk)) << file.name;
    // One 0 byte after the span, for files read as C strings.
    EXPECT_EQ(file.bytes.data()[file.bytes.size()], 0) << file.name;
  }
  EXPECT_EQ(all[0].name, "idle.png");
  // Compares addresses, not contents: the table entry and the named span must refer to the same
  // bytes.
  EXPECT_EQ(all[0].bytes.data(), files::idle_png.data());
  EXPECT_EQ(all[6].name, "sync-3.png");
  EXPECT_EQ(all[6].bytes.data(), files::sync_3_png.data());
}

TEST(TrayIconFiles, EachDecodesTo32By32Rgba) {
  for (const files::EmbeddedFile& file : files::files()) {
    const tray::RgbaImage image = decode(file.bytes);
    EXPECT_EQ(image.width, 32) << file.name;
    EXPECT_EQ(image.height, 32) << file.name;
    // The rounded corners are transparent.
    EXPECT_EQ(image.pixel(0, 0)[3], 0) << file.name;
  }
}

struct ColourCase {
  std::span<const unsigned char> png;
  const char* name;
  int x;
  int y;
  std::array<std::uint8_t, 4> rgba;
};

TEST(TrayIconFiles, BadgesAndBackgroundsHaveTheirColours) {
  constexpr std::array<std::uint8_t, 4> kBlue{0x2f, 0x6f, 0xde, 0xff};
  constexpr std::array<std::uint8_t, 4> kGreen{0x1e, 0x8e, 0x4e, 0xff};
  // (3, 16) lies on the square left of the shield; (23, 23) is the badge's centre.
  const ColourCase cases[] = {
      {files::idle_png, "idle background", 3, 16, kBlue},
      {files::idle_png, "idle, no badge", 23, 23, kBlue},
      {files::paused_png, "paused background", 3, 16, kBlue},
      {files::paused_png, "paused badge", 23, 23, {0xb7, 0x79, 0x1f, 0xff}},
      {files::offline_png, "offline background, grey", 3, 16, {0x7b, 0x80, 0x88, 0xff}},
      {files::offline_png, "offline badge", 23, 23, {0xc0, 0x39, 0x2b, 0xff}},
      {files::sync_0_png, "sync-0 badge", 23, 23, kGreen},
      {files::sync_1_png, "sync-1 badge", 23, 23, kGreen},
      {files::sync_2_png, "sync-2 badge", 23, 23, kGreen},
      {files::sync_3_png, "sync-3 badge", 23, 23, kGreen},
  };
  for (const ColourCase& c : cases) {
    const tray::RgbaImage image = decode(c.png);
    // Ends the test before the pixel read when the image does not have the expected width.
    ASSERT_EQ(image.width, 32) << c.name;
    const std::uint8_t* pixel = image.pixel(c.x, c.y);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<std::uint8_t, 4>{pixel[0], pixel[1], pixel[2], pixel[3]}), c.rgba)
        << c.name;
  }
}

TEST(TrayIconFiles, AnimationFramesAllDiffer) {
  std::set<std::vector<std::uint8_t>> frames;
  // The set holds decoded pixels, so two PNGs that are encoded differently but show the same
  // picture count once and leave fewer than four entries.
  for (auto png : {files::sync_0_png, files::sync_1_png, files::sync_2_png, files::sync_3_png}) {
    frames.insert(decode(png).pixels);
  }
  EXPECT_EQ(frames.size(), 4u);
}

}  // namespace
}  // namespace velto::app
