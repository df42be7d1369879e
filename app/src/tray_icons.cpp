/*
 * Decodes the PNG images of the tray icon into one set of pictures. The first image that fails
 * ends the decoding with its error. The set built into the program is decoded once and shared, and
 * a failure there is fatal.
 */
#include "app/tray_icons.h"

#include "app/tray-icons/tray_icon_files.h"
#include "drive-core/base/fatal.h"
#include "platform/tray/png_decoder.h"

namespace velto::app {

Result<TrayIconSet> TrayIconSet::decode(const TrayIconPngs& pngs) {
  TrayIconSet set;
  set.idle = VELTO_TRY_CONTEXT(tray::decode_png(pngs.idle), "icône");
  set.paused = VELTO_TRY_CONTEXT(tray::decode_png(pngs.paused), "icône");
  set.offline = VELTO_TRY_CONTEXT(tray::decode_png(pngs.offline), "icône");
  for (std::size_t i = 0; i < pngs.animation.size(); ++i) {
    set.frames[i] = VELTO_TRY_CONTEXT(tray::decode_png(pngs.animation[i]), "icône");
    // The frames hold the animation twice in a row: with four pictures, picture 0 fills frames 0
    // and 4, and picture 3 fills frames 3 and 7.
    set.frames[i + pngs.animation.size()] = set.frames[i];
  }
  return set;
}

const TrayIconSet& TrayIconSet::embedded() {
  namespace files = tray_icon_files;
  // Decoded on the first call; threads that call meanwhile wait for it, and later calls get the
  // same set.
  static const TrayIconSet set = [] {
    auto decoded = decode({.idle = files::idle_png,
                           .paused = files::paused_png,
                           .offline = files::offline_png,
                           .animation = {files::sync_0_png, files::sync_1_png, files::sync_2_png,
                                         files::sync_3_png}});
    if (!decoded) fatal("icône");
    return std::move(*decoded);
  }();
  return set;
}

}  // namespace velto::app
