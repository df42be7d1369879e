// Hands work to the thread that runs a GLib main context.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace velto::tray::detail {

// Queues `job` to run once on `context`'s thread and returns at once, even when called on that
// thread. Jobs queued from one thread run in the order they were queued. Unlike
// g_main_context_invoke, it never runs the job on the calling thread: a worker that happens to
// acquire an idle context must not touch objects that belong to the main thread.
void post_to_context(GMainContext* context, std::move_only_function<void()> job);

}  // namespace velto::tray::detail
