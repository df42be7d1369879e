// The index entries an upload plans for its chunks.
#pragma once

#include <cstdint>
#include <vector>

#include "drive-core/crypto/file_index.h"

namespace velto::drive {

// The index entries of chunks [first, end) of a file of `size` bytes: {i, sealed size}.
std::vector<crypto::IndexChunk> chunk_plan(std::uint32_t first, std::uint32_t end,
                                           std::uint64_t size);

}  // namespace velto::drive
