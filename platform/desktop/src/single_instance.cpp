#include "platform/desktop/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "drive-core/base/fatal.h"
#include "drive-core/base/json.h"
#include "drive-core/base/private_folder.h"

namespace velto::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotResponding = "Velto-Drive est déjà lancé mais ne répond pas";
// Between two tries of a second launch, while the first is starting or leaving.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// How long the guard waits for one peer's whole line.
constexpr auto kPeerReadTime = std::chrono::seconds(2);

std::string os_error(int code) { return std::system_category().message(code); }

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// The guard's folder, made if missing and kept to this user, in a folder of the user's own:
// in a shared one another user could make it first and turn the guard off.
Result<std::filesystem::path> guard_folder() {
  const std::filesystem::path base = VELTO_TRY(user_runtime_folder());
  return private_folder(base, "velto-drive");
}

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return fail(fmt::format("chemin de socket trop long : {}", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether this process now holds the lock.
bool try_lock(int lock) {
  int result;
  do {
    result = flock(lock, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

Result<UniqueFd> listen_at(const sockaddr_un& address) {
  // The socket of an instance that was killed is still there; the lock says it is dead.
  unlink(address.sun_path);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(fmt::format("socket impossible : {}", os_error(errno)));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(address.sun_path, 0600) != 0 || listen(listener.get(), 16) != 0) {
    return fail(fmt::format("écoute sur {} impossible : {}", address.sun_path, os_error(errno)));
  }
  return listener;
}

// Sends the launch to the first instance and waits for its "ok" until `deadline`.
bool hand_over(const sockaddr_un& address, const std::string& line, Clock::time_point deadline) {
  UniqueFd peer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Refused or missing while the first starts or leaves; EAGAIN when its queue is full.
  if (!peer ||
      connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    pollfd ready{peer.get(), POLLOUT, 0};
    if (poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
    const ssize_t n = send(peer.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() < 16) {
    pollfd ready{peer.get(), POLLIN, 0};
    if (poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
    char chunk[16];
    const ssize_t n = recv(peer.get(), chunk, sizeof chunk, 0);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer == "ok\n";
}

// One line from a peer of this user, or none: another user, a line too long, garbled or not
// finished in time, or the guard told to stop.
std::optional<Launch> receive(int peer, int wake) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != geteuid()) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kPeerReadTime;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    if (line.size() > kMaxLaunchMessageBytes) return std::nullopt;
    pollfd ready[2] = {{peer, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(ready, 2, remaining_ms(deadline)) <= 0 || ready[1].revents != 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    line.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t end = line.find('\n');
  if (end > kMaxLaunchMessageBytes || end + 1 != line.size()) return std::nullopt;
  return decode_launch_message(std::string_view(line).substr(0, end));
}

SingleInstance::Acquired unguarded(const Error& why) {
  return {SingleInstance::Role::kUnguarded, nullptr,
          "avertissement : instance unique désactivée : " + why.chain_text()};
}

}  // namespace

std::string encode_launch_message(const Launch& launch) {
  json::Value message = {
      {"args", launch.args}, {"cwd", launch.cwd}, {"activation_token", launch.activation_token}};
  // Texts that are not UTF-8 (a file name argument, say) travel with replacement characters.
  const auto dump = [&message] {
    return message.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
  };
  std::string line = dump();
  if (line.size() > kMaxLaunchMessageBytes) {
    // The first instance only needs to know it was launched again.
    message["args"] = json::Value::array();
    line = dump();
  }
  return line;
}

std::optional<Launch> decode_launch_message(std::string_view line) {
  auto value = json::parse_value(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto args = value->find("args");
  const auto cwd = value->find("cwd");
  const auto token = value->find("activation_token");
  if (args == value->end() || !args->is_array() || cwd == value->end() || !cwd->is_string() ||
      (token != value->end() && !token->is_string())) {
    return std::nullopt;
  }
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  if (token != value->end()) launch.activation_token = token->get<std::string>();
  return launch;
}

Launch Launch::current(int argc, const char* const* argv) {
  Launch launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code error;
  launch.cwd = std::filesystem::current_path(error).string();
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = getenv(name);
    if (token != nullptr && token[0] != '\0') {
      launch.activation_token = token;
      break;
    }
  }
  return launch;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const Launch& launch,
                                                         Callback on_second_launch,
                                                         const Options& options) {
  auto folder = guard_folder();
  if (!folder) return unguarded(folder.error());
  const std::string socket_path = (*folder / "instance.sock").string();
  auto address = address_of(socket_path);
  if (!address) return unguarded(address.error());
  const std::string lock_path = (*folder / "instance.lock").string();
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return unguarded(
        Error(fmt::format("ouverture de {} impossible : {}", lock_path, os_error(errno))));
  }

  const auto become_first = [&]() -> Acquired {
    auto listener = listen_at(*address);
    if (!listener) return unguarded(listener.error());
    UniqueFd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) return unguarded(Error(fmt::format("eventfd impossible : {}", os_error(errno))));
    std::unique_ptr<SingleInstance> guard(new SingleInstance(socket_path, std::move(lock),
                                                             std::move(*listener), std::move(wake),
                                                             std::move(on_second_launch)));
    return {Role::kFirst, std::move(guard), {}};
  };

  const std::string line = encode_launch_message(launch);
  const auto deadline = Clock::now() + options.answer_timeout;
  // While the first starts (locked, not listening yet) or leaves (its socket gone, the lock
  // not yet dropped), connecting fails for a moment: try again until the deadline.
  while (true) {
    if (try_lock(lock.get())) return become_first();
    if (hand_over(*address, line, deadline)) return Acquired{Role::kHandedOver, nullptr, {}};
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }
  if (try_lock(lock.get())) return become_first();
  return fail(kNotResponding);
}

SingleInstance::SingleInstance(std::string socket_path, UniqueFd lock, UniqueFd listener,
                               UniqueFd wake, Callback callback)
    : socket_path_(std::move(socket_path)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      callback_(std::move(callback)),
      thread_([this] { serve(); }) {}

void SingleInstance::serve() {
  while (true) {
    pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    auto launch = receive(peer.get(), wake_.get());
    if (!launch) continue;
    // Answered before the callback runs, so the second launch ends at once.
    send(peer.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    peer.reset();
    if (callback_) callback_(std::move(*launch));
  }
}

void SingleInstance::release() {
  if (!listener_) return;
  check_invariant(std::this_thread::get_id() != thread_.get_id(),
                  "SingleInstance::release appelé depuis son propre rappel");
  eventfd_write(wake_.get(), 1);
  thread_.join();
  listener_.reset();
  unlink(socket_path_.c_str());
  lock_.reset();
  wake_.reset();
}

}  // namespace velto::desktop
