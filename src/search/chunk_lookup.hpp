#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "store/corpus.hpp"

namespace quarnel::search {

// The chunks of `chunks` whose source_path equals `path` byte for byte (no
// folding, trimming or normalisation), by chunk_index ascending; equal
// indexes keep corpus order. The pointers borrow from `chunks`, which must
// outlive the result. Empty when no chunk has that path.
std::vector<const store::IndexedChunk*> chunks_for_path(std::span<const store::IndexedChunk> chunks,
                                                        std::string_view path);

}  // namespace quarnel::search
