#include "request_loop.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "drive-core/base/unique_fd.h"
#include "system_error.h"

namespace velto::cloudfiles::detail {

namespace {
constexpr std::size_t kMaxThreads = 512;
constexpr std::size_t kMaxIdle = 4;

// Every request thread takes about 2 MiB of buffers (the request's, and a read's answer),
// freed when it ends. glibc gives each concurrent thread an arena of its own (up to 8 per core)
// and keeps the free top of each arena up to its trim threshold, which grows with the 1 MiB
// blocks to about 2 MiB: after a load of many threads the process kept tens of MiB it no longer
// used. So the process gets at most kArenas arenas (set once, at the first mount: it is a
// setting of the whole program, whose other threads share them; glibc takes it only while the
// program has had at most 8 arenas), and the loop gives free memory inside the arenas back
// once it has had no request for kQuietMilliseconds.
constexpr int kArenas = 4;
constexpr int kQuietMilliseconds = 1000;

void limit_arenas() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, kArenas); });
}
}  // namespace

struct RequestLoop::State {
  fuse_session* session = nullptr;
  UniqueFd stop_event;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  bool served_since_trim = false;  // requests ran since free memory was last given back
};

Result<std::unique_ptr<RequestLoop>> RequestLoop::start(fuse_session* session) {
  limit_arenas();
  auto state = std::make_shared<State>();
  state->session = session;
  state->stop_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_event) return fail(system_error("eventfd", errno));
  int fd = fuse_session_fd(session);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(system_error("/dev/fuse", errno));
  }
  std::lock_guard lock(state->mutex);
  spawn_locked(state);
  return std::unique_ptr<RequestLoop>(new RequestLoop(state));
}

RequestLoop::~RequestLoop() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->stop_event.get(), &one, sizeof one);
  state_->all_done.wait(lock, [this] { return state_->threads == 0; });
}

void RequestLoop::spawn_locked(const std::shared_ptr<State>& state) {
  ++state->threads;
  std::thread(run, state).detach();
}

void RequestLoop::run(std::shared_ptr<State> state) {
  UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  bool ok = poller.valid();
  if (ok) {
    epoll_event request_event{};
    request_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    request_event.data.u32 = 0;
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.u32 = 1;
    ok = ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fuse_session_fd(state->session),
                     &request_event) == 0 &&
         ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, state->stop_event.get(), &stop_event) == 0;
  }
  fuse_buf buffer{};
  std::unique_lock lock(state->mutex);
  while (ok && !state->stopping) {
    ++state->idle;
    lock.unlock();
    epoll_event ready[2];
    int n =
        ::epoll_wait(poller.get(), ready, 2, state->served_since_trim ? kQuietMilliseconds : -1);
    lock.lock();
    --state->idle;
    if (state->stopping) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {  // quiet for a while
      if (state->served_since_trim) {
        state->served_since_trim = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
      continue;
    }
    lock.unlock();
    int received = fuse_session_receive_buf(state->session, &buffer);
    lock.lock();
    if (received == -EAGAIN || received == -EINTR) continue;
    if (received <= 0) break;  // unmounted, or the session ended
    // This thread is about to be busy: make sure another one waits for the next request.
    if (state->idle == 0 && state->threads < kMaxThreads && !state->stopping) {
      spawn_locked(state);
    }
    lock.unlock();
    fuse_session_process_buf(state->session, &buffer);
    lock.lock();
    state->served_since_trim = true;
    if (state->idle >= kMaxIdle) break;
  }
  std::free(buffer.mem);
  --state->threads;
  state->all_done.notify_all();
}

}  // namespace velto::cloudfiles::detail
