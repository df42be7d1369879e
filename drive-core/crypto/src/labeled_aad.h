// Associated data made of a domain label followed by an item's id.
#pragma once

#include <string_view>

#include "drive-core/base/bytes.h"

namespace velto::crypto::detail {

inline Bytes labeled_aad(std::string_view label, std::string_view id) {
  Bytes aad;
  aad.reserve(label.size() + id.size());
  aad.insert(aad.end(), label.begin(), label.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

}  // namespace velto::crypto::detail
