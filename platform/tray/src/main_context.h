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

// A source that runs `inner` within the loop of the context it is attached to: each iteration
// of that loop prepares, polls, checks and dispatches `inner` as well, on the loop's thread, and
// nested iterations of that loop do too. Made on that thread, which it makes `inner`'s owner;
// `inner` must not be run anywhere else while the source is attached. It keeps a reference to
// `inner` and its ownership until the source is finalized.
GSource* nested_context_source_new(GMainContext* inner);

}  // namespace velto::tray::detail
