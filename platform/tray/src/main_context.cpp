#include "main_context.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "drive-core/base/fatal.h"

namespace velto::tray::detail {
namespace {

// What the nested context's source keeps between the phases of one iteration.
struct NestedContext {
  GMainContext* inner = nullptr;
  gint max_priority = G_PRIORITY_DEFAULT;
  bool checked = false;
  std::vector<GPollFD> asked;   // what `inner` asked to poll in this iteration
  std::vector<GPollFD> polled;  // added to the source: the outer loop fills their revents
  gint polled_count = 0;
};

struct NestedContextSource {
  GSource source;  // first, as GLib wants
  NestedContext* nested;
};

NestedContext& nested_of(GSource* source) {
  return *reinterpret_cast<NestedContextSource*>(source)->nested;
}

gboolean nested_prepare(GSource* source, gint* timeout) {
  NestedContext& nested = nested_of(source);
  const gboolean ready = g_main_context_prepare(nested.inner, &nested.max_priority);
  gint inner_timeout = -1;
  nested.asked.resize(std::max<std::size_t>(nested.asked.size(), 4));
  gint count = 0;
  while ((count = g_main_context_query(
              nested.inner, nested.max_priority, &inner_timeout, nested.asked.data(),
              static_cast<gint>(nested.asked.size()))) > static_cast<gint>(nested.asked.size())) {
    nested.asked.resize(static_cast<std::size_t>(count));
  }
  const bool same = count == nested.polled_count &&
                    std::equal(nested.asked.begin(), nested.asked.begin() + count,
                               nested.polled.begin(), [](const GPollFD& a, const GPollFD& b) {
                                 return a.fd == b.fd && a.events == b.events;
                               });
  if (!same) {
    for (gint i = 0; i < nested.polled_count; ++i) g_source_remove_poll(source, &nested.polled[i]);
    nested.polled.assign(nested.asked.begin(), nested.asked.begin() + count);
    nested.polled_count = count;
    for (GPollFD& fd : nested.polled) g_source_add_poll(source, &fd);
  }
  // The outer loop fills them in after its poll, unless it only runs sources of a higher
  // priority than this one.
  for (GPollFD& fd : nested.polled) fd.revents = 0;
  nested.checked = false;
  *timeout = ready ? 0 : inner_timeout;
  return ready;
}

gboolean nested_check(GSource* source) {
  NestedContext& nested = nested_of(source);
  nested.checked = true;
  return g_main_context_check(nested.inner, nested.max_priority, nested.polled.data(),
                              nested.polled_count);
}

gboolean nested_dispatch(GSource* source, GSourceFunc, gpointer) {
  NestedContext& nested = nested_of(source);
  // A source ready at prepare is not checked by the outer loop; `inner` must be, before it
  // dispatches.
  if (!nested.checked) {
    g_main_context_check(nested.inner, nested.max_priority, nested.polled.data(),
                         nested.polled_count);
  }
  g_main_context_dispatch(nested.inner);
  return G_SOURCE_CONTINUE;
}

void nested_finalize(GSource* source) {
  NestedContext* nested = reinterpret_cast<NestedContextSource*>(source)->nested;
  g_main_context_release(nested->inner);
  g_main_context_unref(nested->inner);
  delete nested;
}

GSourceFuncs nested_funcs{.prepare = &nested_prepare,
                          .check = &nested_check,
                          .dispatch = &nested_dispatch,
                          .finalize = &nested_finalize,
                          .closure_callback = nullptr,
                          .closure_marshal = nullptr};

}  // namespace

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

GSource* nested_context_source_new(GMainContext* inner) {
  check_invariant(g_main_context_acquire(inner) != FALSE,
                  "contexte imbriqué déjà mené par un autre fil");
  GSource* source = g_source_new(&nested_funcs, sizeof(NestedContextSource));
  auto* nested = new NestedContext();
  nested->inner = g_main_context_ref(inner);
  reinterpret_cast<NestedContextSource*>(source)->nested = nested;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // Work of the inner context that runs a nested loop of the outer one (a modal dialog) does
  // not stop the inner context meanwhile.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_static_name(source, "velto nested context");
  return source;
}

}  // namespace velto::tray::detail
