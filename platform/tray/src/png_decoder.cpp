/*
 * Turns PNG bytes held in memory into RGBA pixels without row padding. A gdk-pixbuf loader takes
 * the data in one write and a close, then the decoded rows are copied out, since the loader's
 * picture goes away with it on return.
 */
#include "platform/tray/png_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstring>

#include "glib_ptr.h"

namespace velto::tray {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  constexpr const char* kFailure = "image PNG illisible";
  GError* error = nullptr;
  detail::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) return fail(detail::glib_error(kFailure, error));
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // Closing also reports a picture cut short; it must run even after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  // After a failed write, close was given no error slot: a GError already set must not be
  // overwritten, so the write's own message is reported.
  if (!written || !closed) return fail(detail::glib_error(kFailure, error));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (pixbuf == nullptr) return fail(kFailure);

  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return fail(Error("format de pixels inattendu").context(kFailure));
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* rows = gdk_pixbuf_read_pixels(pixbuf);

  RgbaImage image{.width = width,
                  .height = height,
                  .pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(width) *
                                                      static_cast<std::size_t>(height) * 4)};
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    // Rows may end in padding, so each start comes from the stride: 3 RGB pixels fill 9 bytes, yet
    // the next row may begin at 12.
    const guint8* in = rows + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      std::memcpy(out, in, 3);
      // A picture without an alpha channel becomes fully opaque.
      out[3] = channels == 4 ? in[3] : 0xff;
    }
  }
  return image;
}

}  // namespace velto::tray
