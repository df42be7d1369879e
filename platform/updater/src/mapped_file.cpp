/*
 * Maps a regular file read-only into memory and owns that mapping until destruction. Opening
 * checks the file through its descriptor before mapping it, and the moves hand the mapping over. A
 * null data_ marks an object with nothing to unmap, whether its file was empty or it was moved
 * from.
 */
#include "platform/updater/mapped_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "drive-core/base/unique_fd.h"

namespace velto::updater {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  auto failed = [&](std::string cause) {
    return fail(fmt::format("lecture de {} impossible : {}", path.string(), cause));
  };
  auto os_failed = [&](int code) { return failed(std::system_category().message(code)); };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return os_failed(errno);
  // Asked of the open descriptor, so the file checked is the one mapped even if the path changes
  // meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failed(errno);
  if (!S_ISREG(info.st_mode)) return failed("pas un fichier ordinaire");
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero with EINVAL, so an empty file succeeds here without a mapping.
  if (size == 0) return MappedFile(nullptr, 0);
  // Populated at once: one pass of the kernel instead of a fault per page while the whole file
  // is read.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_failed(errno);
  ::madvise(data, size, MADV_SEQUENTIAL);
  // The mapping stays valid after the descriptor is closed; munmap ends it.
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace velto::updater
