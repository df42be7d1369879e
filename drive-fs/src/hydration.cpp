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
    : transfer_(transfer),
      total_(total),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kHydrationBufferCapacity)),
      capacity_(kHydrationBufferCapacity) {}

void HydrationWriter::keep(ByteView bytes) {
  if (pending_ + bytes.size() > capacity_) {
    const std::size_t grown = pending_ + bytes.size();
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    std::memcpy(larger.get(), buffer_.get(), pending_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  if (!bytes.empty()) std::memcpy(buffer_.get() + pending_, bytes.data(), bytes.size());
  pending_ += bytes.size();
}

Status write_hydration_data(HydrationWriter& writer, ByteView piece) {
  const std::size_t available = writer.pending_ + piece.size();
  const std::size_t n = available - available % kTransferBlock;
  if (n == 0) {
    writer.keep(piece);
    return Status::Success;
  }
  if (writer.pending_ == 0) {
    // Nothing waits in front of the piece: its blocks go straight from it, and only its end
    // is kept.
    if (!writer.transfer_.transfer_data(writer.offset_, piece.first(n))) {
      return Status::RequestAborted;
    }
    writer.keep(piece.subspan(n));
  } else {
    const std::size_t kept_before = writer.pending_;
    writer.keep(piece);
    if (!writer.transfer_.transfer_data(writer.offset_, ByteView(writer.buffer_.get(), n))) {
      writer.pending_ = kept_before;  // a failed pass changes nothing
      return Status::RequestAborted;
    }
    const std::size_t rest = writer.pending_ - n;
    std::memmove(writer.buffer_.get(), writer.buffer_.get() + n, rest);
    writer.pending_ = rest;
  }
  writer.offset_ += n;
  (void)writer.transfer_.report_progress(writer.total_, writer.offset_);
  return Status::Success;
}

Status pass_hydration_tail(HydrationWriter& writer) {
  if (writer.pending_ == 0) return Status::Success;
  if (!writer.transfer_.transfer_data(writer.offset_,
                                      ByteView(writer.buffer_.get(), writer.pending_))) {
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
  const std::uint64_t read_end =
      request.required_offset +
      std::min(request.required_length,
               std::numeric_limits<std::uint64_t>::max() - request.required_offset);
  const std::uint64_t total = std::max(read_end, request.file_size);
  const std::string& shown = request.path.native();
  log_line(provider, fmt::format("téléchargement de {}", shown));

  HydrationWriter writer(transfer, total);
  const std::stop_token stop = provider.stop_token();
  std::optional<Status> failed_pass;
  std::uint64_t received = 0;
  Result<crypto::FileMeta> downloaded = fail("");
  {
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

  if (stop.stop_requested()) return Status::RequestAborted;
  if (!downloaded) {
    log_line(provider, fmt::format("échec du téléchargement de {} : {}", shown,
                                   downloaded.error().message()));
    return Status::NetworkUnavailable;
  }
  if (received != request.file_size) {
    log_line(provider, fmt::format("échec du téléchargement de {} : Taille téléchargée "
                                   "incohérente ({} octets au lieu de {})",
                                   shown, received, request.file_size));
    return Status::NetworkUnavailable;
  }
  if (failed_pass) return *failed_pass;
  if (pass_hydration_tail(writer) != Status::Success) return Status::RequestAborted;
  log_line(provider, fmt::format("téléchargé : {} ({} o)", shown, writer.offset()));
  (void)provider.inbox().send(command::Hydrated{request.path});
  return Status::Success;
}

// --- Engine-started hydrations ---

void spawn_hydration(SyncProvider& provider, const fs::path& path) {
  provider.post_hydration(
      [provider = provider.shared_from_this(), path] { hydration_task(provider, path); });
}

void hydration_task(const std::shared_ptr<SyncProvider>& provider, const fs::path& path) {
  if (!wait_until_true(provider->control().gate().observe(), provider->stop_token())) return;
  open_and_hydrate(*provider, path);
}

void open_and_hydrate(SyncProvider& provider, const fs::path& path) {
  auto hydrated = hydrate_placeholder(path, provider.stop_token());
  if (!hydrated && !provider.stop_token().stop_requested()) {
    log_line(provider, hydrated.error().chain_text());
  }
}

}  // namespace velto::sync
