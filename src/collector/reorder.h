#pragma once
// Putting a list into an order computed apart from it, in place: the lists of a capture
// are large, and a second buffer of the same size would be memory touched for nothing.

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::collector {

// Afterwards items[i] holds what items[order[i]] held; order, a permutation of the
// positions, is used up.
template <class T>
void reorder(std::vector<T>& items, std::vector<uint32_t>& order) {
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    // Follow the cycle through start, moving each item into the place it is wanted.
    T first = std::move(items[start]);
    uint32_t at = start;
    for (;;) {
      const uint32_t from = order[at];
      order[at] = at;
      if (from == start) {
        items[at] = std::move(first);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

}  // namespace ostrel::collector
