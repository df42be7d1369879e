// The icon's pixels in the form the notification area reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/tray/rgba_image.h"

namespace velto::tray::detail {

// ARGB32 in network byte order: for each pixel, alpha, red, green, blue, one byte each, rows
// from top to bottom. Stops the program on an image whose pixel buffer does not match its size.
std::vector<std::uint8_t> argb32_network_order(const RgbaImage& image);

}  // namespace velto::tray::detail
