// The associated data of a chunk container, shared by its one-piece and its piecewise opening.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/crypto/uuid.h"

namespace velto::crypto::detail {

using ChunkAad = std::array<std::uint8_t, 20>;

// The file id's 16 UUID bytes, then the chunk index in big-endian order.
inline Result<ChunkAad> chunk_aad(std::string_view file_id, std::uint32_t index) {
  const UuidBytes uuid = VELTO_TRY(parse_uuid(file_id));
  ChunkAad aad;
  std::copy(uuid.begin(), uuid.end(), aad.begin());
  aad[16] = static_cast<std::uint8_t>(index >> 24);
  aad[17] = static_cast<std::uint8_t>(index >> 16);
  aad[18] = static_cast<std::uint8_t>(index >> 8);
  aad[19] = static_cast<std::uint8_t>(index);
  return aad;
}

}  // namespace velto::crypto::detail
