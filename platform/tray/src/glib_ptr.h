// Owning handles for the GLib objects the tray keeps, and the step from a GError to our Error.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "drive-core/base/error.h"

namespace velto::tray::detail {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// Destroys the source if it was attached, then drops the reference.
struct GSourceDestroy {
  void operator()(GSource* source) const {
    if (g_source_get_context(source) != nullptr) g_source_destroy(source);
    g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// An error whose message is `message` and whose cause is GLib's text; takes `error` over.
inline Error glib_error(std::string message, GError* error) {
  GErrorPtr owned(error);
  return Error(std::string(owned ? owned->message : "erreur inconnue")).context(std::move(message));
}

}  // namespace velto::tray::detail
