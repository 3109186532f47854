/*
 * Renders an Error's chain of messages as one text, laying out the causes by how many there are.
 */
#include "error.h"

#include <cstdio>

namespace veltra::service {

std::string Error::fullForm() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) {
    return out;
  }
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  // Three or more messages number the causes from 0, padded: "outer", "Caused by:", "    0: a", "
  // 1: b".
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof(index), "%5zu: ", i - 1);
    out += "\n";
    out += index;
    out += chain_[i];
  }
  return out;
}

}  // namespace veltra::service
