/*
 * Runs the loop of the default GLib context on a thread the object owns; run and the destructor
 * both reach that thread as jobs through post.
 */
#include "platform/tray/testing/main_loop_thread.h"

#include "main_context.h"

namespace velto::tray::testing {

MainLoopThread::MainLoopThread()
    : loop_(g_main_loop_new(nullptr, FALSE)), thread_([loop = loop_] { g_main_loop_run(loop); }) {}

MainLoopThread::~MainLoopThread() {
  post([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
  g_main_loop_unref(loop_);
}

void MainLoopThread::post(std::move_only_function<void()> job) {
  detail::post_to_context(g_main_context_default(), std::move(job));
}

}  // namespace velto::tray::testing
