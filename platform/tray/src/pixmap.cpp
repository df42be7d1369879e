/*
 * Moves each pixel's alpha byte ahead of its colour bytes, turning RGBA into the ARGB that the
 * tray item publishes as its IconPixmap.
 */
#include "pixmap.h"

#include <cstddef>

#include "drive-core/base/fatal.h"

namespace velto::tray::detail {

std::vector<std::uint8_t> argb32_network_order(const RgbaImage& image) {
  check_invariant(image.width > 0 && image.height > 0 &&
                      image.pixels.size() == static_cast<std::size_t>(image.width) *
                                                 static_cast<std::size_t>(image.height) * 4,
                  "image d'icône de taille incohérente");
  std::vector<std::uint8_t> argb(image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // Bytes 10 20 30 ff become ff 10 20 30; the size check above keeps i + 3 in bounds.
    argb[i] = image.pixels[i + 3];
    argb[i + 1] = image.pixels[i];
    argb[i + 2] = image.pixels[i + 1];
    argb[i + 3] = image.pixels[i + 2];
  }
  return argb;
}

}  // namespace velto::tray::detail
