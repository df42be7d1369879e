// The rows of one account in the development service's store, written and read by tests past
// every check of the endpoints: folders whose parents loop or whose keys open nothing, files
// whose index names chunks of the test's own, stored sizes for GET /v1/me to sum, sealed chunks
// altered on disk. Reads give the records as the endpoints answer them, without a request.
//
// Nothing written here goes into the change feed. Thread-safe as the store is: each call holds
// the store's lock for its own statements only, never while chunk files are read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/store.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"

namespace velto::devservice::testing {

// A folder row; byte members are stored as the text given, base64 or not.
struct StoredFolder {
  std::string folder_id{};
  std::optional<std::string> parent_id{};  // none: listed like the root, whatever its id
  std::string wrapped_key{};
  std::optional<std::string> name_enc{};
  std::optional<std::string> name_hmac{};
  std::uint64_t created_at = 0;
};

// A file row and its chunk rows.
struct StoredFile {
  std::string file_id{};
  std::string folder_id{};
  std::string wrapped_fek{};
  std::string name_enc{};
  std::string name_hmac{};
  std::uint64_t size = 0;  // what GET /v1/me sums
  std::uint32_t chunk_count = 0;
  std::uint64_t created_at = 0;
  json::Value index = json::Value::object();  // the signed index, or anything
  // Entry i is the reference of chunk i, listed in the record's `chunk_refs`; the store keeps
  // each reference once over all files. No chunk file is written for it.
  std::vector<std::string> chunk_refs{};
};

class StoreRecords {
 public:
  // The rows of account `user_id` in `store`, which must outlive this.
  StoreRecords(Store& store, std::string user_id);

  // Writes the row as given, in place of a row of the same id.
  [[nodiscard]] Result<void> put_folder(const StoredFolder& folder);
  // Writes the row and replaces the file's chunk rows with `chunk_refs`.
  [[nodiscard]] Result<void> put_file(const StoredFile& file);

  // The record as GET /v1/folders/{id} answers it; fails with "Dossier {id} introuvable" for a
  // folder the account does not hold.
  [[nodiscard]] Result<json::Value> folder(std::string_view folder_id);
  // The record as GET /v1/files/{id} answers it (with `index`, `chunk_refs` and
  // `author_username`); fails with "Fichier {id} introuvable" likewise.
  [[nodiscard]] Result<json::Value> file(std::string_view file_id);
  // The file's rows as stored, ready to be changed and written back with `put_file`.
  [[nodiscard]] Result<StoredFile> file_row(std::string_view file_id);

  // The file's sealed chunks in index order, read from the store's chunk folder.
  [[nodiscard]] Result<std::vector<std::string>> chunks(std::string_view file_id);
  // Replaces the sealed bytes of the file's chunk `index` on disk; its reference stays.
  [[nodiscard]] Result<void> replace_chunk(std::string_view file_id, std::uint32_t index,
                                           std::string_view sealed);

  // The upload sessions the account holds open.
  [[nodiscard]] Result<std::size_t> open_uploads();

 private:
  Store& store_;
  std::string user_id_;
};

}  // namespace velto::devservice::testing
