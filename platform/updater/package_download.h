// Downloading an update package into a folder of its own that no other user can reach.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "platform/updater/mapped_file.h"

namespace velto::updater {

// The largest package accepted.
inline constexpr std::size_t kMaxPackageBytes = 256u << 20;

struct DownloadOptions {
  // Where the private folders are made (made itself when missing, and kept to its user).
  std::filesystem::path downloads;
  std::size_t max_bytes = kMaxPackageBytes;
  // PEM bundle of the trust anchors; none for the set compiled into the program.
  std::optional<std::string> trust_anchors{};
};

// One downloaded package: a folder made with mkdtemp under the downloads folder (0700) holding
// the file `package` (0600), mapped read-only. The folder and everything in it are removed when
// the object goes. Move-only; one thread at a time.
class DownloadedPackage {
 public:
  // GETs `url` (https, or http to loopback; redirects to https only) into a new private folder.
  // The body streams to the file and may not exceed `options.max_bytes`. Blocking; a stop
  // request aborts it. Failures read "Téléchargement de {url} impossible" followed by the
  // cause (the HTTP status of an answer other than 200, the transport's error, the disk's);
  // nothing is left behind.
  [[nodiscard]] static Result<DownloadedPackage> fetch(std::string_view url,
                                                       const DownloadOptions& options,
                                                       std::stop_token stop = {});

  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path file() const;
  [[nodiscard]] ByteView bytes() const { return mapping_.bytes(); }

 private:
  DownloadedPackage(std::filesystem::path folder, MappedFile mapping)
      : folder_(std::move(folder)), mapping_(std::move(mapping)) {}
  void remove();

  std::filesystem::path folder_;  // empty once moved from
  MappedFile mapping_;
};

}  // namespace velto::updater
