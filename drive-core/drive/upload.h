// Putting one local file on the remote drive: an upload session, the file read in chunks of
// 19,922,899 bytes, each sealed under a new random file key and sent, at most eight at a time,
// then a commit with the encrypted name, the file key wrapped under the folder's key and a
// file index signed with the account's key. The service sees only identifiers, sizes, the chunk
// count, the author's public key and the signature in the clear.
//
// Threads: `send_file` blocks its caller and runs up to eight chunk workers of its own (each
// reading its chunk straight into the sealed buffer and sealing it in place; at most eight sealed
// chunks are held at once) plus, with a pause gate, one thread that watches the gate. The
// progress sink is called from those threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "drive-core/base/error.h"
#include "drive-core/base/watched_bool.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/progress_sink.h"

namespace velto::drive {

inline constexpr std::uint32_t kMaxChunkCount = 5000;
inline constexpr std::uint64_t kUploadLimit =
    std::uint64_t{kMaxChunkCount} * crypto::chunk_plain_size;  // 99,614,495,000 bytes
inline constexpr std::uint32_t kChunksInFlight = 8;

inline constexpr std::string_view kInvalidUploadSession = "Session d'envoi invalide";

struct SendFileRequest {
  std::string parent_id;  // folder that receives the file
  std::string name;
  std::filesystem::path path;  // the file read; it must keep its content while the upload runs
  // The file that errors name; `path` when empty (a copy, or a descriptor's path, is read in
  // place of the file the user knows).
  std::filesystem::path shown_path{};
  std::string mime;
  std::optional<std::uint64_t> modified{};  // Unix seconds; none: the time the index is built
  std::optional<std::string> replaces{};    // id of the file this version replaces
  ProgressSink progress{};                  // hears sealed bytes sent against the sealed total
  // Closed (false) while synchronisation is paused: chunks wait before reading and before
  // sending, and a chunk being sent when it closes is stopped and sent again once it opens.
  // Observed from the start of the call; its owner may go away meanwhile, and the chunks then
  // go on as with an open gate.
  const WatchedBool* pause_gate = nullptr;

  [[nodiscard]] const std::filesystem::path& shown() const {
    return shown_path.empty() ? path : shown_path;
  }
};

// Uploads the file and returns the new file's id. Errors, all with the service's code intact:
//   the metadata read error ("Lecture de {path} : {cause}") before anything is sent;
//   `TooLarge` above kUploadLimit, before any request;
//   the session request's `ApiError` after its retries; kInvalidUploadSession when its answer
//   lacks a string "upload_id" or "file_id" (no abort is sent then);
//   the first failing chunk's error (read, sealing, or upload after its retries);
//   "Fichier modifié pendant l'envoi : {path}" when the size or modification time changed while
//   the chunks were read;
//   the name, key, index or commit error. A commit that failed in transport or was answered
//   UPLOAD_NOT_FOUND (sent again to the next server after the first took it) may have been
//   taken: when GET /v1/files/{file id} then finds the file, the upload succeeded.
// After the session opened, every failure sends DELETE /v1/uploads/{id} (its failure ignored)
// before returning, except when `stop` was requested by the caller.
[[nodiscard]] Result<std::string> send_file(const Drive& drive, const SendFileRequest& request,
                                            std::stop_token stop = {});

}  // namespace velto::drive
