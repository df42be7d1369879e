// The sealed chunks on disk: one file per chunk in the store's chunk folder, named by the
// chunk's reference (43 characters of the URL-safe base64 alphabet, made by the service).
// Called without the store's lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::devservice {

Result<void> write_chunk_file(const std::filesystem::path& dir, std::string_view ref,
                              std::string_view body);
Result<std::string> read_chunk_file(const std::filesystem::path& dir, std::string_view ref);
// Removes what it can; a file already gone is no failure.
void remove_chunk_files(const std::filesystem::path& dir, const std::vector<std::string>& refs);

}  // namespace velto::devservice
