/*
 * Downloads a URL into a fresh private folder and hands the result back as a memory-mapped file.
 * The body is streamed to disk and mapped only once the status is 200 and the descriptor has been
 * closed without error; a failed download takes its folder with it. The resulting object owns
 * folder and mapping together: moves transfer both, and destruction or being assigned over deletes
 * the folder.
 */
#include "platform/updater/package_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "drive-core/api/fetch_url.h"
#include "drive-core/base/unique_fd.h"

namespace velto::updater {
namespace {

constexpr std::string_view kPackageFileName = "package";

std::string os_error(int code) { return std::system_category().message(code); }

// The downloads folder, made when missing, then restricted to its user.
Result<void> prepare_downloads(const std::filesystem::path& downloads) {
  std::error_code error;
  std::filesystem::create_directories(downloads, error);
  if (error) {
    return fail(
        fmt::format("création du dossier {} impossible : {}", downloads.string(), error.message()));
  }
  // create_directories leaves the mode of an existing folder alone, so the mode is set on every
  // call.
  if (::chmod(downloads.c_str(), 0700) != 0) {
    return fail(fmt::format("droits du dossier {} impossibles à restreindre : {}",
                            downloads.string(), os_error(errno)));
  }
  return {};
}

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& downloads) {
  VELTO_TRY(prepare_downloads(downloads));
  std::string pattern = (downloads / "package-XXXXXX").string();
  // mkdtemp replaces the six X in place and creates the folder with mode 0700; pattern then holds
  // the real path, and downloads running at once get different folders.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("création d'un dossier dans {} impossible : {}", downloads.string(),
                            os_error(errno)));
  }
  return std::filesystem::path(std::move(pattern));
}

Result<void> write_all(int fd, ByteView bytes, const std::filesystem::path& file) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(fmt::format("écriture de {} impossible : {}", file.string(), os_error(errno)));
    // write may take fewer bytes than asked: 10 taken out of 25 leave the last 15 for the next
    // turn.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<MappedFile> download_into(std::string_view url, const std::filesystem::path& file,
                                 const DownloadOptions& options, std::stop_token stop) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return fail(fmt::format("création de {} impossible : {}", file.string(), os_error(errno)));
  // The sink holds fd and file by reference, so both must live until fetch_url returns.
  api::FetchOptions fetch{.max_bytes = options.max_bytes,
                          .trust_anchors = options.trust_anchors,
                          .sink = [&](ByteView piece) { return write_all(fd.get(), piece, file); }};
  const api::FetchedResource answer = VELTO_TRY(api::fetch_url(url, fetch, stop));
  if (answer.status != 200) return fail(fmt::format("HTTP {}", answer.status));
  // Closed by hand because close can report a late write error, which must fail the download
  // before the file is mapped.
  if (::close(fd.release()) != 0) {
    return fail(fmt::format("écriture de {} impossible : {}", file.string(), os_error(errno)));
  }
  return MappedFile::open(file);
}

}  // namespace

Result<DownloadedPackage> DownloadedPackage::fetch(std::string_view url,
                                                   const DownloadOptions& options,
                                                   std::stop_token stop) {
  const std::string context = fmt::format("Téléchargement de {} impossible", url);
  std::filesystem::path folder = VELTO_TRY_CONTEXT(make_private_folder(options.downloads), context);
  auto mapping = download_into(url, folder / kPackageFileName, options, stop);
  if (!mapping) {
    // A cleanup error is dropped so that the caller sees why the download failed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return fail(std::move(mapping).error().context(context));
  }
  return DownloadedPackage(std::move(folder), std::move(*mapping));
}

// std::exchange leaves other.folder_ empty for certain. A plain move would leave it unspecified,
// and the destructor of other could then delete the folder now owned here.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), mapping_(std::move(other.mapping_)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  if (this != &other) {
    // The old folder goes while folder_ still names it; the old mapping is replaced after that,
    // its pages staying valid although the file is unlinked.
    remove();
    folder_ = std::exchange(other.folder_, {});
    mapping_ = std::move(other.mapping_);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() { remove(); }

std::filesystem::path DownloadedPackage::file() const { return folder_ / kPackageFileName; }

void DownloadedPackage::remove() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace velto::updater
