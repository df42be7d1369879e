// The pictures of the tray icon: idle, paused, offline, and the animation shown while files
// move, each 32 × 32 RGBA. The program's set is decoded once from the PNGs built into it
// (app/tray-icons/, drawn by the generator there) and kept for the process.
#pragma once

#include <array>
#include <span>

#include "drive-core/base/error.h"
#include "platform/tray/rgba_image.h"

namespace velto::app {

// The PNG bytes of the seven pictures.
struct TrayIconPngs {
  std::span<const unsigned char> idle;
  std::span<const unsigned char> paused;
  std::span<const unsigned char> offline;
  std::array<std::span<const unsigned char>, 4> animation;  // in the order they are shown
};

struct TrayIconSet {
  // The four animation pictures in order, then the same four again: the ticker steps through
  // the eight.
  std::array<tray::RgbaImage, 8> frames;
  tray::RgbaImage idle;     // the shield on the brand blue
  tray::RgbaImage paused;   // with the amber pause badge
  tray::RgbaImage offline;  // grey, with the red "!" badge
  // The pictures of `pngs`; fails with "icône" and the decoder's cause when one does not
  // decode. Any thread.
  [[nodiscard]] static Result<TrayIconSet> decode(const TrayIconPngs& pngs);

  // The program's own pictures, decoded at the first call and shared by every later one; a
  // picture that does not decode (a broken build) stops the program with "icône". Any thread.
  [[nodiscard]] static const TrayIconSet& embedded();
};

}  // namespace velto::app
