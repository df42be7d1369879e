// Reading the desktop portal's colour scheme.
#include "color_scheme.h"

#include <gtest/gtest.h>

#include <optional>

namespace velto::webview::detail {
namespace {

TEST(ColorSchemeTest, OnlyOneMeansDarkInEitherForm) {
  struct Case {
    GVariant* value;
    std::optional<bool> dark;
  };
  // The integer must be a uint32: an int32 of 1 gives no answer, which differs from false. Variant
  // wrappers are peeled off, even two deep.
  const Case cases[] = {
      {g_variant_new_uint32(1), true},
      {g_variant_new_uint32(0), false},
      {g_variant_new_uint32(2), false},
      {g_variant_new_variant(g_variant_new_uint32(1)), true},
      {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), true},
      {g_variant_new_variant(g_variant_new_uint32(2)), false},
      {g_variant_new_int32(1), std::nullopt},
      {g_variant_new_string("dark"), std::nullopt},
  };
  for (const Case& c : cases) {
    // New GVariants carry a floating reference; sinking it makes it ours, so the unref below frees
    // the value.
    g_variant_ref_sink(c.value);
    gchar* text = g_variant_print(c.value, TRUE);
    EXPECT_EQ(prefers_dark(c.value), c.dark) << text;
    g_free(text);
    g_variant_unref(c.value);
  }
  // No value at all also gives no answer.
  EXPECT_EQ(prefers_dark(nullptr), std::nullopt);
}

}  // namespace
}  // namespace velto::webview::detail
