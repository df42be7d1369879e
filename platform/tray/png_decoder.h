// Decodes PNG pictures held in memory (the icons built into the program) with gdk-pixbuf.
#pragma once

#include <cstdint>
#include <span>

#include "drive-core/base/error.h"
#include "platform/tray/rgba_image.h"

namespace velto::tray {

// The picture in `png` as RGBA pixels; a picture without an alpha channel comes out opaque.
// Fails on bytes that are not a whole PNG picture. Callable from any thread.
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

}  // namespace velto::tray
