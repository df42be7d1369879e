// Draws the notification-area icons with cairo: seven 32 × 32 RGBA PNGs, written into the
// folder given as the only argument. The PNGs beside this file were made by it; to remake them
// after a change here, run `cmake --build <build folder> --target tray-icons`.
//
//   idle.png       white shield outline with a check mark on a rounded square of brand blue
//   paused.png     idle with an amber badge at the lower right holding a white pause sign
//   offline.png    the shield on grey with a red badge holding a white exclamation mark
//   sync-0…3.png   idle with a green badge holding two white circular arrows, turned a further
//                  eighth of a turn in each image (four images make half a turn, after which
//                  the two arrows look as at the start)
//
// The symbols keep clear of the badge's centre pixel (23, 23), which shows the badge's colour.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace {

constexpr int kSize = 32;

struct Colour {
  double red;
  double green;
  double blue;
};

constexpr Colour hex(unsigned rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

constexpr Colour kBrandBlue = hex(0x2f6fde);
constexpr Colour kOfflineGrey = hex(0x7b8088);
constexpr Colour kPausedAmber = hex(0xb7791f);
constexpr Colour kOfflineRed = hex(0xc0392b);
constexpr Colour kSyncGreen = hex(0x1e8e4e);
constexpr Colour kWhite = hex(0xffffff);

// The badge: a disc at the lower right, cut out of the square with a transparent ring.
constexpr double kBadgeX = 23.5;
constexpr double kBadgeY = 23.5;
constexpr double kBadgeRadius = 7.5;
constexpr double kBadgeGap = 1.5;

void set_colour(cairo_t* cr, Colour colour) {
  cairo_set_source_rgb(cr, colour.red, colour.green, colour.blue);
}

void rounded_square(cairo_t* cr, Colour colour) {
  constexpr double kInset = 1.0;
  constexpr double kRadius = 7.0;
  constexpr double kFar = kSize - kInset;
  constexpr double kHalfPi = std::numbers::pi / 2;
  cairo_new_path(cr);
  cairo_arc(cr, kFar - kRadius, kInset + kRadius, kRadius, -kHalfPi, 0);
  cairo_arc(cr, kFar - kRadius, kFar - kRadius, kRadius, 0, kHalfPi);
  cairo_arc(cr, kInset + kRadius, kFar - kRadius, kRadius, kHalfPi, 2 * kHalfPi);
  cairo_arc(cr, kInset + kRadius, kInset + kRadius, kRadius, 2 * kHalfPi, 3 * kHalfPi);
  cairo_close_path(cr);
  set_colour(cr, colour);
  cairo_fill(cr);
}

void shield_with_check(cairo_t* cr) {
  cairo_new_path(cr);
  cairo_move_to(cr, 14, 4.5);
  cairo_curve_to(cr, 17.5, 6.5, 20, 7.2, 22.5, 7.2);
  cairo_line_to(cr, 22.5, 14.5);
  cairo_curve_to(cr, 22.5, 20.5, 18.8, 24.2, 14, 26.8);
  cairo_curve_to(cr, 9.2, 24.2, 5.5, 20.5, 5.5, 14.5);
  cairo_line_to(cr, 5.5, 7.2);
  cairo_curve_to(cr, 8, 7.2, 10.5, 6.5, 14, 4.5);
  cairo_close_path(cr);
  set_colour(cr, kWhite);
  cairo_set_line_width(cr, 2.2);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);

  cairo_move_to(cr, 9.8, 15.2);
  cairo_line_to(cr, 12.9, 18.4);
  cairo_line_to(cr, 18.4, 11.6);
  cairo_set_line_width(cr, 2.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

void badge(cairo_t* cr, Colour colour) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_arc(cr, kBadgeX, kBadgeY, kBadgeRadius + kBadgeGap, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_arc(cr, kBadgeX, kBadgeY, kBadgeRadius, 0, 2 * std::numbers::pi);
  set_colour(cr, colour);
  cairo_fill(cr);
}

void pause_sign(cairo_t* cr) {
  set_colour(cr, kWhite);
  cairo_rectangle(cr, kBadgeX - 3.2, kBadgeY - 4, 2.2, 8);
  cairo_rectangle(cr, kBadgeX + 1.0, kBadgeY - 4, 2.2, 8);
  cairo_fill(cr);
}

void exclamation_mark(cairo_t* cr) {
  set_colour(cr, kWhite);
  // The bar stops above the centre row and the dot starts below it.
  cairo_move_to(cr, kBadgeX, kBadgeY - 4.6);
  cairo_line_to(cr, kBadgeX, kBadgeY - 1.6);
  cairo_set_line_width(cr, 2.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
  cairo_arc(cr, kBadgeX, kBadgeY + 3.2, 1.25, 0, 2 * std::numbers::pi);
  cairo_fill(cr);
}

// Two arrows chasing each other round the badge's centre, the pair turned by `turn` radians.
void circular_arrows(cairo_t* cr, double turn) {
  constexpr double kRadius = 4.2;
  constexpr double kSweep = 0.62 * std::numbers::pi;
  set_colour(cr, kWhite);
  cairo_set_line_width(cr, 1.7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (int arrow = 0; arrow < 2; ++arrow) {
    const double start = turn + arrow * std::numbers::pi;
    const double end = start + kSweep;
    cairo_new_path(cr);
    cairo_arc(cr, kBadgeX, kBadgeY, kRadius, start, end);
    cairo_stroke(cr);
    // The head, pointing along the arc in the direction of the turn.
    const double radial_x = std::cos(end);
    const double radial_y = std::sin(end);
    const double tip_x = kBadgeX + kRadius * radial_x - 2.4 * radial_y;
    const double tip_y = kBadgeY + kRadius * radial_y + 2.4 * radial_x;
    cairo_move_to(cr, tip_x, tip_y);
    cairo_line_to(cr, kBadgeX + (kRadius + 2.1) * radial_x, kBadgeY + (kRadius + 2.1) * radial_y);
    cairo_line_to(cr, kBadgeX + (kRadius - 2.1) * radial_x, kBadgeY + (kRadius - 2.1) * radial_y);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
}

enum class Picture { idle, paused, offline, sync };

bool draw(const std::string& path, Picture picture, int frame) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  rounded_square(cr, picture == Picture::offline ? kOfflineGrey : kBrandBlue);
  shield_with_check(cr);
  switch (picture) {
    case Picture::idle:
      break;
    case Picture::paused:
      badge(cr, kPausedAmber);
      pause_sign(cr);
      break;
    case Picture::offline:
      badge(cr, kOfflineRed);
      exclamation_mark(cr);
      break;
    case Picture::sync:
      badge(cr, kSyncGreen);
      circular_arrows(cr, frame * std::numbers::pi / 4);
      break;
  }
  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s : %s\n", path.c_str(), cairo_status_to_string(status));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage : %s DOSSIER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = draw(folder + "/idle.png", Picture::idle, 0);
  ok = draw(folder + "/paused.png", Picture::paused, 0) && ok;
  ok = draw(folder + "/offline.png", Picture::offline, 0) && ok;
  for (int frame = 0; frame < 4; ++frame) {
    ok = draw(folder + "/sync-" + std::to_string(frame) + ".png", Picture::sync, frame) && ok;
  }
  return ok ? 0 : 1;
}
