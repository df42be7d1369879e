/*
 * Renders an error's layers as one line or as a list, walking the stored layers backwards so the
 * last one comes first.
 */
#include "drive-core/base/error.h"

namespace velto {

std::string Error::chain_text() const {
  std::string text;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (it != layers_.rbegin()) text += ": ";
    text += it->message;
  }
  return text;
}

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  out.reserve(layers_.size());
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.push_back(it->message);
  return out;
}

}  // namespace velto
