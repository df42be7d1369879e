/*
 * Checks `decode_png` against PNG bytes that gdk-pixbuf writes in memory, so the expected pixels
 * are the very samples the test began with. Intact pictures must come back as packed RGBA, with or
 * without alpha in the source, and damaged bytes must give an error.
 */
#include "platform/tray/png_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velto::tray {
namespace {

// A PNG of `width` × `height` pixels written by gdk-pixbuf from known bytes.
std::vector<std::uint8_t> encode_png(int width, int height, bool with_alpha,
                                     const std::vector<std::uint8_t>& samples) {
  const int channels = with_alpha ? 4 : 3;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, with_alpha ? TRUE : FALSE, 8, width, height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* rows = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    // Copied row by row because gdk-pixbuf may pad each row: `stride` can exceed `width *
    // channels`, while `samples` has no gaps.
    std::memcpy(rows + y * stride, samples.data() + y * width * channels, width * channels);
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // The bytes are copied out first, since the buffer belongs to the caller and is freed next.
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

TEST(DecodePng, GivesTightRgbaRows) {
  // Three columns and two rows: the row padding of the decoder must not show.
  const std::vector<std::uint8_t> rgba = {
      255, 0,   0,   255, 0,  255, 0,  128, 0,  0,  255, 0,  //
      47,  111, 222, 255, 10, 20,  30, 40,  50, 60, 70,  255,
  };
  auto image = decode_png(encode_png(3, 2, true, rgba));
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  // Comparing whole vectors checks the length too: 3 × 2 × 4 = 24 bytes.
  EXPECT_EQ(image->pixels, rgba);
}

TEST(DecodePng, APictureWithoutAlphaComesOutOpaque) {
  auto image = decode_png(encode_png(2, 1, false, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(image.has_value()) << image.error().chain_text();
  // Six RGB samples become eight bytes, with 255 after each triple.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(DecodePng, RefusesWhatIsNotAWholePng) {
  const std::vector<std::uint8_t> png = encode_png(2, 2, true, std::vector<std::uint8_t>(16, 7));
  // No bytes, bytes without the PNG signature, and a real PNG cut in half, whose start is still
  // valid.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {},
      {'n', 'o', 't', ' ', 'p', 'n', 'g'},
      std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2)),
  };
  for (const auto& bytes : broken) {
    auto image = decode_png(bytes);
    ASSERT_FALSE(image.has_value()) << bytes.size() << " bytes";
    EXPECT_EQ(image.error().message(), "image PNG illisible");
  }
}

}  // namespace
}  // namespace velto::tray
