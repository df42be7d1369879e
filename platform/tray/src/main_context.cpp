#include "main_context.h"

#include <utility>

namespace velto::tray::detail {

void post_to_context(GMainContext* context, std::move_only_function<void()> job) {
  using Job = std::move_only_function<void()>;
  GSource* source = g_idle_source_new();
  // The priority g_main_context_invoke uses: ahead of redraws and other idle work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace velto::tray::detail
