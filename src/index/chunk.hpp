#pragma once

#include "store/chunk.hpp"

namespace quarnel::index {

// The chunker's output record is the one the index run stores.
using store::Chunk;

}  // namespace quarnel::index
