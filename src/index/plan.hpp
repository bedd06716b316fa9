#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/chunk.hpp"

namespace quarnel::index {

// One collected file after chunking and hashing.
struct FileChunks {
  std::string source_path;
  std::string content_hash;   // file_content_hash of `chunks`
  std::vector<Chunk> chunks;  // ascending chunk_index, never empty
};

// What an index run does with each path; every list ascending by bytes.
struct IndexPlan {
  std::vector<std::string> unchanged;
  std::vector<std::string> to_index;
  std::vector<std::string> removed;  // filled only when pruning
};

// SHA-256 (lowercase hex) over "quarnel-file-v1\0" and, per chunk, its
// index, text, headings JSON and metadata JSON, each length-prefixed as a
// little-endian u64. The same JSON texts go into the documents table.
std::string file_content_hash(std::span<const Chunk> chunks);

// Sorts `chunks` by source_path bytes then chunk_index (stable) and groups
// them per file, hashing each.
std::vector<FileChunks> group_files(std::vector<Chunk> chunks);

// Compares the current (path, hash) pairs with the stored hashes. `force`
// sends every current path to to_index; `prune` lists stored paths that are
// no longer current as removed.
IndexPlan plan_incremental(std::span<const std::pair<std::string, std::string>> current,
                           const std::map<std::string, std::string>& stored, bool prune, bool force);

}  // namespace quarnel::index
