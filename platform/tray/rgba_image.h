// A picture as raw pixels: four bytes per pixel (red, green, blue, then alpha, the colour not
// premultiplied by the alpha), rows from top to bottom with no padding between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::tray {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels{};  // width × height × 4 bytes

  // The four bytes of the pixel at column x, row y.
  [[nodiscard]] const std::uint8_t* pixel(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                               4;
  }

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace velto::tray
