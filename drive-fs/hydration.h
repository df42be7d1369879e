// Filling placeholders with their content. Two roads meet in the provider's fetch-data answer
// (`fetch_data_callback`, sync_provider.h): another program reads a cloud-only file and the
// layer asks for its content, or the engine wants a file kept on this computer and calls
// `spawn_hydration`, whose job asks the layer to hydrate it. The answer downloads the whole
// file through the drive and hands the plaintext to the layer block by block.
//
// The fetch-data answer, on a layer callback thread:
//   1. the identity's item id (none: refused as an invalid request, nothing logged, no
//      transfer);
//   2. "téléchargement de {full path}"; a download transfer named after the file, total the
//      larger of the read's end and the file size, its progress the download's;
//   3. `download_file_placed` with the provider's stop token: each chunk, once its size and seal
//      are checked, goes to a `PlacedHydrationWriter` at its offset from the download's worker
//      that opened it (pieces after a failed pass are dropped; the download runs on). The chunk
//      holding the newest read a program waits for is fetched first (at the start, the read
//      that asked for the file), the others in order. The layer's no-progress time-out is
//      renewed as bytes arrive;
//   4. the transfer leaves the list; a failed download logs "échec du téléchargement de {} :
//      {message}" and is refused as network-unavailable; so is a download whose length is not
//      the placeholder's size ("Taille téléchargée incohérente ({} octets au lieu de {})"), at
//      once rather than at the layer's time-out; a stopped one is refused as aborted, silently;
//      a failed pass is refused with its status;
//   5. the block held back, "téléchargé : {full path} ({bytes} o)" and `Hydrated` to the engine.
// Programs' reads are answered as soon as their range was passed, each range from a chunk
// already checked; the file is hydrated only once the whole download was (the writer holds its
// last missing block back until then). A refused fetch leaves the file dehydrated.
//
// Threads. The answer blocks its callback thread for the whole download; the writes come from
// the download's workers, several at once, and the progress calls on the callback thread.
// Engine-started hydrations run on the provider's hydration threads (`post_hydration`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "drive-core/base/bytes.h"
#include "drive-fs/sync_provider.h"
#include "platform/cloudfiles/callbacks.h"

namespace velto::sync {

// The staging of one fetch's data: the bytes received and not yet passed, always fewer than one
// block. Each pass goes to the layer where the data lies, the pending bytes joined with the
// start of the next piece (transfer_joined), so a writer never holds a copy of a piece: the
// download's chunk buffers are all the memory a hydration needs. One thread at a time.
class HydrationWriter {
 public:
  // `total` is what progress reports count towards.
  HydrationWriter(FetchTransfer& transfer, std::uint64_t total);
  HydrationWriter(const HydrationWriter&) = delete;
  HydrationWriter& operator=(const HydrationWriter&) = delete;

  [[nodiscard]] std::uint64_t offset() const { return offset_; }  // bytes passed so far
  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] std::size_t pending() const { return pending_; }

 private:
  friend cloudfiles::Status write_hydration_data(HydrationWriter& writer, ByteView piece);
  friend cloudfiles::Status pass_hydration_tail(HydrationWriter& writer);

  FetchTransfer& transfer_;
  const std::uint64_t total_;
  std::array<std::uint8_t, cloudfiles::kTransferBlock> kept_{};
  std::size_t pending_ = 0;   // bytes at the start of kept_
  std::uint64_t offset_ = 0;  // where the next pass goes
};

// Appends `piece` after the pending bytes and passes the largest multiple of
// cloudfiles::kTransferBlock of them at the running offset, in one pass; the rest stays pending.
// After a pass, the layer hears the progress (offset against the total; a failure of that report is
// ignored). A failed pass changes nothing and answers `RequestAborted`; otherwise `Success`.
cloudfiles::Status write_hydration_data(HydrationWriter& writer, ByteView piece);

// Passes the pending bytes, the end of the file, at the running offset (nothing to do when none
// is pending). A failed pass answers `RequestAborted`.
cloudfiles::Status pass_hydration_tail(HydrationWriter& writer);

// The staging of one fetch whose chunks arrive at their offsets, from several threads at once
// and in any order. The block-aligned inside of each piece is passed where it lies; the bytes
// of a block shared by two pieces wait for the other piece and go in one pass of that block.
// The pass that would bring the last bytes still missing is held back (at most one block of
// it) until `pass_held_block`: the layer counts a file hydrated once every byte was passed, so the
// file is hydrated only after the whole download was checked, and a failed download leaves
// nothing hydrated.
class PlacedHydrationWriter {
 public:
  // `size` is the placeholder's size; `total` is what progress reports count towards.
  PlacedHydrationWriter(FetchTransfer& transfer, std::uint64_t size, std::uint64_t total);
  PlacedHydrationWriter(const PlacedHydrationWriter&) = delete;
  PlacedHydrationWriter& operator=(const PlacedHydrationWriter&) = delete;

  // Passes what can be passed of `piece`, the bytes at `offset`. A piece reaching past the
  // placeholder's size is dropped and marks the writer `beyond`; after a failed pass, pieces are
  // dropped and the first failure's status stays (`RequestAborted`). Any thread.
  cloudfiles::Status write(std::uint64_t offset, ByteView piece);
  // The held-back bytes, once every piece was written: `RequestAborted` when a pass failed or
  // when bytes are still missing. Once, after every `write` returned.
  cloudfiles::Status pass_held_block();

  [[nodiscard]] bool beyond() const;
  [[nodiscard]] std::uint64_t passed() const;  // bytes the layer took
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  struct Seam {
    std::array<std::uint8_t, cloudfiles::kTransferBlock> bytes{};
    std::size_t filled = 0;
  };
  struct Held {
    std::uint64_t offset = 0;
    std::array<std::uint8_t, cloudfiles::kTransferBlock> bytes{};
    std::size_t length = 0;
  };

  // Passes `data` at `offset` (block-aligned, whole blocks or the end of the file), holding back
  // its last block when it brings the file's last bytes.
  cloudfiles::Status pass(std::uint64_t offset, ByteView data);
  // Adds `part` (within one block) to its block's seam; the block goes once whole.
  cloudfiles::Status add_to_seam(std::uint64_t offset, ByteView part);
  [[nodiscard]] std::size_t block_length(std::uint64_t block) const;

  FetchTransfer& transfer_;
  const std::uint64_t size_;
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Seam> seams_;       // by block start; mutex_
  std::uint64_t unclaimed_ = 0;               // bytes no pass has claimed yet; mutex_
  std::uint64_t passed_ = 0;                  // mutex_
  std::optional<cloudfiles::Status> failed_;  // mutex_
  bool beyond_ = false;                       // mutex_
  std::optional<Held> held_;                  // mutex_
};

// Starts `hydration_task` for `path` (absolute) on one of the provider's hydration threads and
// returns at once. Hydrations of one path may be started several times: each runs, and the
// layer merges those that meet. Any thread.
void spawn_hydration(SyncProvider& provider, const std::filesystem::path& path);

// Waits at the pause gate with the provider's stop token (a stop ends the task there; a gate
// whose owner is gone lets it through), then `open_and_hydrate`. A pause that begins later does
// not stop it.
void hydration_task(const std::shared_ptr<SyncProvider>& provider,
                    const std::filesystem::path& path);

// `hydrate_placeholder` with the provider's stop token; a failure is logged in its chain form
// ("Téléchargement de {} : {}"), except when the provider is stopping.
void open_and_hydrate(SyncProvider& provider, const std::filesystem::path& path);

}  // namespace velto::sync
