/*
 * Fills placeholders with the content of their remote files. For a fetch request, the download's
 * pieces go through a writer that passes on whole blocks and keeps the remainder for the next
 * piece; the last remainder follows once the size received has proved right. Success is then
 * reported to the engine through the inbox. Hydrations the engine starts itself wait for the
 * control's gate, then open the placeholder.
 */
#include "drive-fs/hydration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "drive-core/base/utf8.h"
#include "drive-core/drive/download.h"
#include "drive-fs/placeholders.h"

namespace velto::sync {
namespace fs = std::filesystem;
using cloudfiles::kTransferBlock;
using cloudfiles::Status;

namespace {

// The transfer's name: the last component of the path as text.
std::string transfer_name(const fs::path& path) {
  return utf8::decode_lossy(path.filename().native());
}

}  // namespace

// --- The writer ---

HydrationWriter::HydrationWriter(FetchTransfer& transfer, std::uint64_t total)
    : transfer_(transfer), total_(total) {}

// Passes on as many whole blocks as the kept bytes and the piece make together. If a block were
// 4096 bytes, 1000 kept and a piece of 8000 would make 9000: 8192 go out, 7192 of them from the
// piece, and 808 are kept.
Status write_hydration_data(HydrationWriter& writer, ByteView piece) {
  const std::size_t available = writer.pending_ + piece.size();
  const std::size_t n = available - available % kTransferBlock;
  if (n == 0) {
    // Less than a block in all: nothing is transferred, and the piece is added behind the bytes
    // already kept.
    std::memcpy(writer.kept_.data() + writer.pending_, piece.data(), piece.size());
    writer.pending_ = available;
    return Status::Success;
  }
  const std::size_t from_piece = n - writer.pending_;  // n is a block or more: pending fits
  const ByteView head(writer.kept_.data(), writer.pending_);
  // On failure the offset and the kept bytes stay as they were, so the offset counts only what was
  // accepted.
  if (!writer.transfer_.transfer_joined(writer.offset_, head, piece.first(from_piece))) {
    return Status::RequestAborted;
  }
  const ByteView rest = piece.subspan(from_piece);
  std::memcpy(writer.kept_.data(), rest.data(), rest.size());
  writer.pending_ = rest.size();
  writer.offset_ += n;
  (void)writer.transfer_.report_progress(writer.total_, writer.offset_);
  return Status::Success;
}

// To be called once, after the last piece: what it passes may be shorter than a block, and data
// written after it would start off a block boundary.
Status pass_hydration_tail(HydrationWriter& writer) {
  if (writer.pending_ == 0) return Status::Success;
  if (!writer.transfer_.transfer_data(writer.offset_,
                                      ByteView(writer.kept_.data(), writer.pending_))) {
    return Status::RequestAborted;
  }
  writer.offset_ += writer.pending_;
  writer.pending_ = 0;
  return Status::Success;
}

// --- The fetch-data answer ---

Status fetch_data_callback(SyncProvider& provider, const cloudfiles::FetchDataRequest& request,
                           FetchTransfer& transfer) {
  const auto id = identity_item_id(request.identity);
  if (!id) return Status::InvalidRequest;
  // The end of the range asked for, held at the largest 64-bit value where offset plus length
  // would wrap round to a small number.
  const std::uint64_t read_end =
      request.required_offset +
      std::min(request.required_length,
               std::numeric_limits<std::uint64_t>::max() - request.required_offset);
  const std::uint64_t total = std::max(read_end, request.file_size);
  const std::string& shown = request.path.native();
  log_line(provider, fmt::format("téléchargement de {}", shown));

  HydrationWriter writer(transfer, total);
  const std::stop_token stop = provider.stop_token();
  // The piece callback returns nothing, so a refused transfer is kept here. Later pieces are still
  // counted but no longer passed on.
  std::optional<Status> failed_pass;
  std::uint64_t received = 0;
  Result<crypto::FileMeta> downloaded = fail("");
  {
    // Shared with the progress sink, which updates the same transfer; both are declared in this
    // block so that the transfer ends with it, before the outcome is judged.
    auto guard = std::make_shared<TransferGuard>(provider.control().begin_transfer(
        transfer_name(request.path), TransferDirection::Download, total));
    // The layer times a fetch out when it hears nothing; passes come once per piece (about
    // 20 MB), so the download's own progress renews the layer's clock between them.
    drive::ProgressSink progress = [guard, control = provider.control_handle(), &transfer, &writer](
                                       std::uint64_t done, std::uint64_t of) {
      control->update_transfer(*guard, done, of);
      (void)transfer.report_progress(writer.total(), writer.offset());
    };
    downloaded = drive::download_file(
        provider.drive(), *id,
        [&](ByteView piece) {
          received += piece.size();
          // Beyond the placeholder's size the layer takes nothing: the fetch fails below.
          if (failed_pass || received > request.file_size) return;
          const Status status = write_hydration_data(writer, piece);
          if (status != Status::Success) failed_pass = status;
        },
        progress, stop);
  }  // the transfer leaves the list

  // Tested before the download's result, so that a download cut short by the stop is not logged as
  // a failure.
  if (stop.stop_requested()) return Status::RequestAborted;
  if (!downloaded) {
    log_line(provider, fmt::format("échec du téléchargement de {} : {}", shown,
                                   downloaded.error().message()));
    return Status::NetworkUnavailable;
  }
  // Catches both directions. With a size of 100 and two pieces of 60, the second brings `received`
  // to 120 and is not passed on, and the fetch ends here; a download that stops at 60 ends here
  // too.
  if (received != request.file_size) {
    log_line(provider, fmt::format("échec du téléchargement de {} : Taille téléchargée "
                                   "incohérente ({} octets au lieu de {})",
                                   shown, received, request.file_size));
    return Status::NetworkUnavailable;
  }
  // Comes after the size check because `received` goes on counting past a refused transfer, so a
  // wrong size is reported first.
  if (failed_pass) return *failed_pass;
  // The kept bytes go out only now, so a download of the wrong size never gets its last partial
  // block.
  if (pass_hydration_tail(writer) != Status::Success) return Status::RequestAborted;
  log_line(provider, fmt::format("téléchargé : {} ({} o)", shown, writer.offset()));
  (void)provider.inbox().send(command::Hydrated{.path = request.path,
                                                .item_id = *id,
                                                .size = request.file_size,
                                                .last_write = request.last_write});
  return Status::Success;
}

// --- Engine-started hydrations ---

void spawn_hydration(SyncProvider& provider, const fs::path& path) {
  // The task holds its own reference to the provider and a copy of the path, since it may run
  // after the caller has returned.
  provider.post_hydration(
      [provider = provider.shared_from_this(), path] { hydration_task(provider, path); });
}

void hydration_task(const std::shared_ptr<SyncProvider>& provider, const fs::path& path) {
  // Waits here rather than in the caller, so a closed gate holds up this task alone. A wait that
  // ends without the gate open leaves the file untouched.
  if (!wait_until_true(provider->control().gate().observe(), provider->stop_token())) return;
  open_and_hydrate(*provider, path);
}

// A failure is only logged, as no caller waits for the result; one that comes with a stop is not
// even logged.
void open_and_hydrate(SyncProvider& provider, const fs::path& path) {
  auto hydrated = hydrate_placeholder(path, provider.stop_token());
  if (!hydrated && !provider.stop_token().stop_requested()) {
    log_line(provider, hydrated.error().chain_text());
  }
}

}  // namespace velto::sync
