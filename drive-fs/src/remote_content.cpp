#include "remote_content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stop_token>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/download.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"

namespace velto::sync::detail {
namespace {

// The failure as an answer (false) when it is a refusal, or returned when it may pass.
Result<bool> refusal_or_error(const SyncProvider& provider, Error error) {
  const auto* api = error.find<api::ApiError>();
  if (provider.stop_token().stop_requested() || (api && api::is_retryable(*api))) {
    return fail(std::move(error));
  }
  return false;
}

// Reads `size` bytes at `offset` into `into`; false on an error or an early end.
bool read_exactly(int fd, std::uint8_t* into, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Result<bool> remote_holds_local_content(SyncProvider& provider, std::string_view id,
                                        std::string_view relative_path,
                                        const cloudfiles::EntryAttributes& local) {
  auto meta = drive::fetch_file_meta(provider.drive(), id, provider.stop_token());
  if (!meta) return refusal_or_error(provider, std::move(meta).error());
  // Differs from also asking for the same modification second: a hydrated file carries the
  // item's time on the service, not the one its metadata names, and a file left by a sign-out
  // would never be recognised. The bytes decide.
  if (meta->size != local.size) return false;
  auto opened = open_for_reading(provider.root(), relative_path);
  if (!opened || opened->stamp.size != local.size) return false;

  // The fetch stops at the first block that differs, and with the provider.
  std::stop_source enough;
  const std::stop_callback follow(provider.stop_token(), [&] { enough.request_stop(); });
  bool same = true;
  std::uint64_t compared = 0;
  Bytes read;
  auto fetched = drive::download_file(
      provider.drive(), id,
      [&](ByteView block) {
        if (!same) return;
        read.resize(block.size());
        same = compared + block.size() <= local.size &&
               read_exactly(opened->fd.get(), read.data(), block.size(),
                            static_cast<off_t>(compared)) &&
               std::equal(block.begin(), block.end(), read.begin());
        compared += block.size();
        if (!same) enough.request_stop();
      },
      {}, enough.get_token());
  if (!same) return false;
  if (!fetched) return refusal_or_error(provider, std::move(fetched).error());
  return compared == local.size;
}

}  // namespace velto::sync::detail
