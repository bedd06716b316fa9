#include "search/chunk_lookup.hpp"

#include <algorithm>

namespace quarnel::search {

std::vector<const store::IndexedChunk*> chunks_for_path(std::span<const store::IndexedChunk> chunks,
                                                        std::string_view path) {
  std::vector<const store::IndexedChunk*> out;
  for (const store::IndexedChunk& c : chunks) {
    if (c.source_path == path) out.push_back(&c);
  }
  std::stable_sort(out.begin(), out.end(), [](const store::IndexedChunk* a, const store::IndexedChunk* b) {
    return a->chunk_index < b->chunk_index;
  });
  return out;
}

}  // namespace quarnel::search
