// decode_png over any bytes. A picture it decodes has the size it says, four bytes a pixel;
// written again as a PNG by gdk-pixbuf, it decodes to the same pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/tray-icons/tray_icon_files.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"
#include "platform/tray/png_decoder.h"

using velto::check_invariant;
namespace tray = velto::tray;

namespace {

// The pixels as a PNG, with an alpha channel.
std::string encode_png(const tray::RgbaImage& image) {
  // Width and height must be positive here; the target checks that before calling. A null result
  // means the picture could not be allocated.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  check_invariant(pixbuf != nullptr, "image impossible à créer");
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* rows = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    // Copied row by row because the stride may exceed the row's own bytes. The cast makes the
    // offset a wide product, where int could overflow on a large picture.
    std::copy_n(image.pixel(0, y), row_bytes, rows + static_cast<std::ptrdiff_t>(y) * stride);
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first null pointer declines the error details, the second ends the list of options.
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  check_invariant(saved, "image impossible à écrire");
  // The size is passed because PNG data contains NUL bytes. The string owns a copy, so the buffer
  // can be freed.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = tray::decode_png({data, size});
  if (!image) return 0;
  // Comes first: a negative size would turn into a huge one in the casts below.
  check_invariant(image->width > 0 && image->height > 0, "image sans pixels");
  check_invariant(image->pixels.size() == static_cast<std::size_t>(image->width) *
                                              static_cast<std::size_t>(image->height) * 4,
                  "taille des pixels");
  const std::string again = encode_png(*image);
  const auto decoded = tray::decode_png(velto::as_bytes(again));
  check_invariant(decoded && *decoded == *image, "l'image écrite ne se relit pas");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  for (const auto& file : app::tray_icon_files::files()) {
    std::string name(file.name);
    name = name.substr(0, name.find('.'));
    seeds.add("icon-" + name, file.bytes);
  }
  tray::RgbaImage tiny{.width = 3, .height = 2, .pixels = {}};
  // 3 x 2 pixels of 4 bytes make 24 values, from 0 to 253. The alpha bytes run 33, 77, up to 253,
  // so no pixel is fully opaque or fully transparent.
  for (int i = 0; i < 24; ++i) tiny.pixels.push_back(static_cast<std::uint8_t>(i * 11));
  seeds.add("tiny", encode_png(tiny));
  seeds.add("not-png", "pas une image");
  const std::string icon(as_text(app::tray_icon_files::idle_png));
  // The first half of a real icon: it starts as a PNG and then stops early.
  seeds.add("cut-short", icon.substr(0, icon.size() / 2));
}
