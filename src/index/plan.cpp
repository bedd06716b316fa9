#include "index/plan.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "store/schema.hpp"
#include "util/sha256.hpp"

namespace quarnel::index {
namespace {

void put_u64(util::Sha256& hash, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  hash.update(bytes, sizeof bytes);
}

void put_field(util::Sha256& hash, const std::string& bytes) {
  put_u64(hash, bytes.size());
  hash.update(bytes);
}

}  // namespace

std::string file_content_hash(std::span<const Chunk> chunks) {
  util::Sha256 hash;
  hash.update(std::string_view("quarnel-file-v1\0", 16));
  for (const Chunk& chunk : chunks) {
    put_u64(hash, chunk.chunk_index);
    put_field(hash, chunk.text);
    // The texts the store writes (invalid UTF-8 as U+FFFD, so no text makes
    // the hash throw), made one chunk at a time.
    put_field(hash, store::headings_json(chunk.headings));
    put_field(hash, store::metadata_json(chunk));
  }
  return hash.hex_digest();
}

std::vector<FileChunks> group_files(std::vector<Chunk> chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    return a.chunk_index < b.chunk_index;
  });
  std::vector<FileChunks> files;
  for (Chunk& chunk : chunks) {
    if (files.empty() || files.back().source_path != chunk.source_path) {
      files.push_back(FileChunks{chunk.source_path, {}, {}});
    }
    files.back().chunks.push_back(std::move(chunk));
  }
  for (FileChunks& file : files) file.content_hash = file_content_hash(file.chunks);
  return files;
}

IndexPlan plan_incremental(std::span<const std::pair<std::string, std::string>> current,
                           const std::map<std::string, std::string>& stored, bool prune, bool force) {
  IndexPlan plan;
  std::set<std::string_view> current_paths;
  for (const auto& [path, hash] : current) {
    current_paths.insert(path);
    const auto it = stored.find(path);
    if (!force && it != stored.end() && it->second == hash) {
      plan.unchanged.push_back(path);
    } else {
      plan.to_index.push_back(path);
    }
  }
  if (prune) {
    for (const auto& [path, hash] : stored) {
      if (!current_paths.contains(path)) plan.removed.push_back(path);
    }
  }
  std::sort(plan.unchanged.begin(), plan.unchanged.end());
  std::sort(plan.to_index.begin(), plan.to_index.end());
  std::sort(plan.removed.begin(), plan.removed.end());
  return plan;
}

}  // namespace quarnel::index
