/*
 * Writes and reads whole chunk files with POSIX calls and unlinks them in bulk. A failed system
 * call in the write or the read comes back as an error holding the file name and the errno text,
 * while removal reports nothing. A write that fails partway takes its file away again.
 */
#include "chunk_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velto::devservice {
namespace {

Error io_error(std::string_view what, const std::filesystem::path& path, int error) {
  return Error(fmt::format("{} du morceau {} : {}", what, path.filename().string(),
                           std::generic_category().message(error)));
}

}  // namespace

Result<void> write_chunk_file(const std::filesystem::path& dir, std::string_view ref,
                              std::string_view body) {
  const std::filesystem::path path = dir / std::string(ref);
  // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, so the unlinks
  // below can only hit the file this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error("Écriture", path, errno));
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, which may overwrite errno; a write of 0 bytes sets none,
      // hence EIO.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(io_error("Écriture", path, error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only here.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return fail(io_error("Écriture", path, error));
  }
  return {};
}

Result<std::string> read_chunk_file(const std::filesystem::path& dir, std::string_view ref) {
  const std::filesystem::path path = dir / std::string(ref);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("Lecture", path, errno));
  std::string body;
  struct stat info {};
  // The size only saves reallocations; the loop reads until read returns 0.
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    body.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(io_error("Lecture", path, error));
    }
    if (n == 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

void remove_chunk_files(const std::filesystem::path& dir, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) ::unlink((dir / ref).c_str());
}

}  // namespace velto::devservice
