// A file's bytes mapped read-only into memory, unmapped when the object goes. The updater
// verifies and installs a package from one mapping, so the bytes installed are the bytes
// verified, without reading the whole package into a buffer first. A mapping stays valid only
// while nobody shortens the file: map only files in folders no other user can reach.
// Move-only; the bytes may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::updater {

class MappedFile {
 public:
  // Maps the whole regular file `path`; fails with "lecture de {path} impossible : {cause}".
  [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] ByteView bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const std::uint8_t* data_ = nullptr;  // null for an empty file
  std::size_t size_ = 0;
};

}  // namespace velto::updater
