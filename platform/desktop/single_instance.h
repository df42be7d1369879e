// One running program per user: a second launch hands its command line over to the first and
// ends.
//
// The guard lives in velto-drive/ (0700) of the user's runtime folder: $XDG_RUNTIME_DIR, or
// the user's cache folder when that variable names no folder of the user's alone
// (private_folder.h); never in the shared temporary folder, where another user could make the
// folder first. A folder that exists but is not this user's, or is a link, is refused. The first
// instance holds an flock on `instance.lock` and listens on `instance.sock` (0600). A second launch
// finds the lock held, sends one line {"args":[…],"cwd":"…","activation_token":"…"} (at most 64
// KiB), waits for "ok" and reports the launch handed over. The first checks that the peer runs as
// the same user, answers "ok", then calls its callback; a garbled or oversized line is dropped and
// the guard goes on. Whoever takes the lock replaces the socket a killed instance left. Every
// descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"

namespace velto::desktop {

// What a launch hands over.
struct Launch {
  std::vector<std::string> args;  // the whole command line, the program first
  std::string cwd;                // its working folder
  // For the window manager's focus rules: XDG_ACTIVATION_TOKEN (Wayland), else
  // DESKTOP_STARTUP_ID (X11), else empty.
  std::string activation_token;

  // This process's launch.
  static Launch current(int argc, const char* const* argv);

  friend bool operator==(const Launch&, const Launch&) = default;
};

// The longest line a first instance reads from a second launch.
inline constexpr std::size_t kMaxLaunchMessageBytes = 64 * 1024;

// The line a second launch sends, line feed included: one JSON object, texts that are not UTF-8
// carried with replacement characters. When it would pass kMaxLaunchMessageBytes, `args` is
// sent empty: the first instance then only learns that it was launched again.
std::string encode_launch_message(const Launch& launch);

// A line as a first instance reads it, without its line feed: an object with `args`, an array
// of texts, `cwd`, a text, and optionally `activation_token`, a text (other members skipped; of
// two with the same name the later counts). None for anything else.
std::optional<Launch> decode_launch_message(std::string_view line);

class SingleInstance {
 public:
  using Callback = std::function<void(Launch)>;

  struct Options {
    // How long a second launch waits for the first's "ok" before it tries the lock once more.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(5);
  };

  enum class Role {
    kFirst,       // this process is the first instance; `guard` is set
    kHandedOver,  // the first instance took the launch over: the caller exits with status 0
    kUnguarded,   // no usable folder: the program runs without guard; `warning` says why
  };

  struct Acquired {
    Role role;
    std::unique_ptr<SingleInstance> guard;
    // One line for standard error, "avertissement : …", without its line break.
    std::string warning;
  };

  // Takes the guard or hands `launch` over; called once, at the program's start. Fails only when a
  // first instance holds the lock but does not answer within the timeout and still holds it
  // afterwards, with "Velto-Drive est déjà lancé mais ne répond pas": the caller writes it to
  // standard error and exits with status 1. `on_second_launch` runs on the guard's own thread, one
  // launch at a time; it must not call release().
  [[nodiscard]] static Result<Acquired> acquire(const Launch& launch, Callback on_second_launch,
                                                const Options& options);
  [[nodiscard]] static Result<Acquired> acquire(const Launch& launch, Callback on_second_launch) {
    return acquire(launch, std::move(on_second_launch), Options{});
  }

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() { release(); }

  // Stops listening, removes the socket and drops the lock, so the next launch is first (a
  // restart calls it before it starts the new program). Waits for a callback that is running.
  // Idempotent; any thread but the callback's.
  void release();

 private:
  SingleInstance(std::string socket_path, UniqueFd lock, UniqueFd listener, UniqueFd wake,
                 Callback callback);
  void serve();

  std::string socket_path_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that tells the guard's thread to stop
  Callback callback_;
  std::thread thread_;
};

}  // namespace velto::desktop
