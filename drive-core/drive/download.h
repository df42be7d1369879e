// Fetching one remote file for hydration: the file record, its signed index checked (signature
// and shape), its metadata decrypted, then its chunks fetched at most eight ahead and handed to
// `on_data` strictly in order (a chunk counts until `on_data` has returned with it, so at most
// eight sealed chunks are ever held), their buffers counted in the drive's chunk budget, shared
// by all its downloads (chunk_budget.h): a download waits there for its first buffer; or, for a
// caller that needs only what the file is, the same record and checks without any chunk. Each chunk
// comes first from its content references (without credentials), else from the service's chunk
// endpoint with the bearer token, both under the transfer retry rule. The pause gate is never
// consulted.
//
// `download_file_placed` makes the same checks in the same order before any chunk, then hands
// each opened chunk to its sink at the chunk's offset, on the worker that opened it, so that
// the caller's writing overlaps the fetching and opening of the other chunks. Each of its
// workers holds one buffer of the same budget.
//
// Threads: `download_file` blocks its caller and runs up to eight chunk workers; `on_data` and
// `progress` are both called on the caller's thread, one call at a time, and the bytes done that
// `progress` hears only grow (the workers' counts reach it between two blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/file_meta.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/progress_sink.h"

namespace velto::drive {

inline constexpr std::string_view kUnreadableIndex = "Index du fichier illisible";
inline constexpr std::string_view kInvalidIndexSignature =
    "Signature de l'index invalide : fichier possiblement altéré";
inline constexpr std::string_view kInconsistentIndex =
    "Index du fichier incohérent : fichier possiblement altéré";
inline constexpr std::string_view kDecryptedSizeMismatch = "Taille déchiffrée incohérente";

// Hears the plaintext of each chunk in order; the block is released after the call.
using DataSink = std::function<void(ByteView block)>;

// The shape a well-formed index of file `file_id` has: its own file id, entries numbered 0 to
// k - 1 in order, `chunk_count` k, `total_size` the sum of the entry sizes, every entry but the
// last a full chunk and the last one of 45 to 19,922,944 bytes. Fails with kInconsistentIndex
// and the fault as its cause.
[[nodiscard]] Result<void> check_index_shape(const crypto::FileIndex& index,
                                             std::string_view file_id);

// Downloads the file and returns its metadata. Errors, in the order they can arise:
//   the file record request's; the file key's; kUnreadableIndex (the reader's error as cause);
//   the base64 decoder's; kInvalidIndexSignature when the signature does not verify or, for an
//   index the signed-in user wrote ("author_username"), `author_pk` is not the drive's key;
//   kInconsistentIndex; the metadata's decryption error; kInconsistentIndex when the entries'
//   plaintext sizes do not add up to the metadata's size; the first failing chunk in entry order
//   ("Morceau {i} : taille inattendue", a decryption error, or the fallback request's last
//   error), `on_data` having heard every chunk before it; kDecryptedSizeMismatch after the last
//   progress report.
[[nodiscard]] Result<crypto::FileMeta> download_file(const Drive& drive, std::string_view file_id,
                                                     const DataSink& on_data,
                                                     const ProgressSink& progress = {},
                                                     std::stop_token stop = {});

// Hears the plaintext of one chunk and its offset in the file. Called on the worker that opened
// the chunk, several chunks at once, each chunk once and in no set order; the block is released
// after the call.
using PlacedDataSink = std::function<void(std::uint64_t offset, ByteView block)>;

// The offset of the file a reader waits for now, when there is one: the chunk holding it is
// fetched next. Called from several threads at once.
using WantedOffset = std::function<std::optional<std::uint64_t>()>;

// As `download_file`, the same checks and errors before the first chunk, but every chunk goes to
// `on_data` at its offset as soon as it is opened (its size and seal checked), from the worker
// that opened it; up to eight workers go through the entries in order, except that the chunk
// holding `wanted`'s offset goes first (on a worker of its own, at most two such, when every
// worker is busy), and no other entry starts until it was handed over, so that it has the service
// to itself. Each worker holds a buffer of the drive's chunk budget: the download waits for its
// first, starts further workers only with buffers free at once (a worker of a waited-for chunk
// too), and, while another download waits for its first, a worker gives its buffer back after a
// hand-over as long as another keeps one; every buffer is back when it returns. `wanted` is looked
// at whenever a worker takes an entry and every 5 ms meanwhile. The first chunk to fail ends the
// download with its error; chunks opened meanwhile, before or after it in entry order, may have
// been handed over. `progress` is called on the caller's thread, one call at a time, as for
// `download_file`.
[[nodiscard]] Result<crypto::FileMeta> download_file_placed(
    const Drive& drive, std::string_view file_id, const PlacedDataSink& on_data,
    const ProgressSink& progress = {}, std::stop_token stop = {}, const WantedOffset& wanted = {});

// The file's metadata as `download_file` opens it, every check before the first chunk included
// (same errors, in the same order); no chunk is fetched.
[[nodiscard]] Result<crypto::FileMeta> fetch_file_meta(const Drive& drive, std::string_view file_id,
                                                       std::stop_token stop = {});

}  // namespace velto::drive
