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

Status write_hydration_data(HydrationWriter& writer, ByteView piece) {
  const std::size_t available = writer.pending_ + piece.size();
  const std::size_t n = available - available % kTransferBlock;
  if (n == 0) {
    std::memcpy(writer.kept_.data() + writer.pending_, piece.data(), piece.size());
    writer.pending_ = available;
    return Status::Success;
  }
  const std::size_t from_piece = n - writer.pending_;  // n is a block or more: pending fits
  const ByteView head(writer.kept_.data(), writer.pending_);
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

// --- The writer of pieces at their offsets ---

PlacedHydrationWriter::PlacedHydrationWriter(FetchTransfer& transfer, std::uint64_t size,
                                             std::uint64_t total)
    : transfer_(transfer), size_(size), total_(total), unclaimed_(size) {}

std::size_t PlacedHydrationWriter::block_length(std::uint64_t block) const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kTransferBlock, size_ - block));
}

Status PlacedHydrationWriter::write(std::uint64_t offset, ByteView piece) {
  {
    std::lock_guard lock(mutex_);
    if (failed_ || beyond_) return failed_.value_or(Status::Success);
    if (offset > size_ || piece.size() > size_ - offset) {
      beyond_ = true;
      return Status::Success;
    }
  }
  if (piece.empty()) return Status::Success;
  const std::uint64_t end = offset + piece.size();
  // The inside: from the first block start to the last block start, or to the end of the file.
  const std::uint64_t inside_from = (offset + kTransferBlock - 1) / kTransferBlock * kTransferBlock;
  const std::uint64_t inside_to = end == size_ ? end : end / kTransferBlock * kTransferBlock;
  if (inside_from >= inside_to) {
    // Within one block, or across one block boundary without a whole block.
    std::uint64_t at = offset;
    while (at < end) {
      const std::uint64_t block_end = std::min(end, (at / kTransferBlock + 1) * kTransferBlock);
      const Status status = add_to_seam(at, piece.subspan(at - offset, block_end - at));
      if (status != Status::Success) return status;
      at = block_end;
    }
    return Status::Success;
  }
  if (offset < inside_from) {
    const Status status = add_to_seam(offset, piece.first(inside_from - offset));
    if (status != Status::Success) return status;
  }
  const Status status =
      pass(inside_from, piece.subspan(inside_from - offset, inside_to - inside_from));
  if (status != Status::Success) return status;
  if (inside_to < end) return add_to_seam(inside_to, piece.subspan(inside_to - offset));
  return Status::Success;
}

Status PlacedHydrationWriter::add_to_seam(std::uint64_t offset, ByteView part) {
  const std::uint64_t block = offset / kTransferBlock * kTransferBlock;
  Seam whole;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return *failed_;
    Seam& seam = seams_[block];
    std::memcpy(seam.bytes.data() + (offset - block), part.data(), part.size());
    seam.filled += part.size();
    if (seam.filled < block_length(block)) return Status::Success;
    whole = seam;
    seams_.erase(block);
  }
  return pass(block, ByteView(whole.bytes.data(), block_length(block)));
}

Status PlacedHydrationWriter::pass(std::uint64_t offset, ByteView data) {
  ByteView now = data;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return *failed_;
    unclaimed_ -= data.size();
    if (unclaimed_ == 0) {
      // The last bytes of the file: its last block waits for the end of the download.
      const std::size_t last =
          data.size() % kTransferBlock == 0 ? kTransferBlock : data.size() % kTransferBlock;
      Held held;
      held.offset = offset + (data.size() - last);
      held.length = last;
      std::memcpy(held.bytes.data(), data.data() + (data.size() - last), last);
      held_ = held;
      now = data.first(data.size() - last);
    }
  }
  if (now.empty()) return Status::Success;
  if (!transfer_.transfer_data(offset, now)) {
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = Status::RequestAborted;
    return *failed_;
  }
  std::uint64_t passed = 0;
  {
    std::lock_guard lock(mutex_);
    passed = passed_ += now.size();
  }
  (void)transfer_.report_progress(total_, passed);
  return Status::Success;
}

Status PlacedHydrationWriter::pass_held_block() {
  std::lock_guard lock(mutex_);
  if (failed_) return *failed_;
  if (size_ == 0) return Status::Success;
  if (!held_ || unclaimed_ != 0) return Status::RequestAborted;
  if (!transfer_.transfer_data(held_->offset, ByteView(held_->bytes.data(), held_->length))) {
    failed_ = Status::RequestAborted;
    return *failed_;
  }
  passed_ += held_->length;
  held_.reset();
  return Status::Success;
}

bool PlacedHydrationWriter::beyond() const {
  std::lock_guard lock(mutex_);
  return beyond_;
}

std::uint64_t PlacedHydrationWriter::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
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

  PlacedHydrationWriter writer(transfer, request.file_size, total);
  const std::stop_token stop = provider.stop_token();
  Result<crypto::FileMeta> downloaded = fail("");
  {
    auto guard = std::make_shared<TransferGuard>(provider.control().begin_transfer(
        transfer_name(request.path), TransferDirection::Download, total));
    // The layer times a fetch out when it hears nothing; passes come once per chunk (about
    // 20 MB), so the download's own progress renews the layer's clock between them.
    drive::ProgressSink progress = [guard, control = provider.control_handle(), &transfer, &writer](
                                       std::uint64_t done, std::uint64_t of) {
      control->update_transfer(*guard, done, of);
      (void)transfer.report_progress(writer.total(), writer.passed());
    };
    // The chunk holding the newest read a program waits for comes first, the one of the read
    // that asked for the file before any; the others follow in order.
    const drive::WantedOffset wanted = [&request, &transfer]() -> std::optional<std::uint64_t> {
      if (auto awaited = transfer.awaited_offset()) return awaited;
      return request.required_offset;
    };
    downloaded = drive::download_file_placed(
        provider.drive(), *id,
        // Failed passes are remembered by the writer; the download runs on.
        [&](std::uint64_t offset, ByteView piece) { (void)writer.write(offset, piece); }, progress,
        stop, wanted);
  }  // the transfer leaves the list

  if (stop.stop_requested()) return Status::RequestAborted;
  if (!downloaded) {
    log_line(provider, fmt::format("échec du téléchargement de {} : {}", shown,
                                   downloaded.error().message()));
    return Status::NetworkUnavailable;
  }
  if (downloaded->size != request.file_size || writer.beyond()) {
    log_line(provider, fmt::format("échec du téléchargement de {} : Taille téléchargée "
                                   "incohérente ({} octets au lieu de {})",
                                   shown, downloaded->size, request.file_size));
    return Status::NetworkUnavailable;
  }
  if (writer.pass_held_block() != Status::Success) return Status::RequestAborted;
  log_line(provider, fmt::format("téléchargé : {} ({} o)", shown, writer.passed()));
  (void)provider.inbox().send(command::Hydrated{.path = request.path,
                                                .item_id = *id,
                                                .size = request.file_size,
                                                .last_write = request.last_write});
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
