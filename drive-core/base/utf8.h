// UTF-8 checks and lossy decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::utf8 {

// None when `text` is valid UTF-8; otherwise the description of the first invalid sequence
// and its byte position ("séquence UTF-8 invalide de 1 octet(s) à la position 3").
std::optional<std::string> first_error(std::string_view text);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` holding at most `count` Unicode scalar values.
std::string_view prefix_scalars(std::string_view text, std::size_t count);

// A short quotation of outside text for an error message, always valid UTF-8: `text` with each
// invalid sequence replaced by U+FFFD, cut after `count` scalar values and then ended with "…".
// Only the first 4 × `count` bytes are read, so a huge text costs no more than a short one.
std::string excerpt(std::string_view text, std::size_t count);

}  // namespace velto::utf8
