#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunk.hpp"
#include "store/connection.hpp"
#include "store/write_transaction.hpp"
#include "util/error.hpp"

// Small builders for tests that write real index databases.
namespace quarnel::store::test {

inline Chunk make_chunk(std::string path, std::uint64_t index, std::string text,
                        std::vector<std::string> headings = {}) {
  Chunk chunk;
  chunk.source_path = std::move(path);
  chunk.chunk_index = index;
  chunk.text = std::move(text);
  chunk.headings = std::move(headings);
  chunk.metadata = {{"_chunk_id", fmt::format("c{}", index)}};
  return chunk;
}

// A 384-float vector whose components all equal `value`.
inline std::vector<float> flat_vector(float value) { return std::vector<float>(384, value); }

// Writes one chunk of each path through write_index, so every meta key is set.
inline void write_paths(Connection& db, const std::vector<std::string>& paths) {
  std::vector<std::vector<Chunk>> chunks;
  std::vector<std::vector<std::vector<float>>> vectors;
  std::vector<FileWrite> files;
  static const std::string hash(64, 'a');
  for (const auto& path : paths) {
    chunks.push_back({make_chunk(path, 0, "text of " + path)});
    vectors.push_back({flat_vector(0.5f)});
  }
  for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], hash, chunks[i], vectors[i]});
  write_index(db, files, {}, std::nullopt);
}

// describe() of the Error that `step` throws, or "no error".
template <class F>
std::string error_text(F&& step) {
  try {
    step();
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

// Every row of `sql`'s result, one line per row, columns joined by "|";
// blobs as their byte count and hex text.
inline std::string dump_query(Connection& db, std::string_view sql, int columns) {
  Statement stmt = db.prepare(sql);
  std::string out;
  while (stmt.step()) {
    for (int c = 0; c < columns; ++c) {
      if (c > 0) out += '|';
      switch (stmt.column_type(c)) {
        case ColumnType::kInteger:
          out += std::to_string(stmt.read_int64(c));
          break;
        case ColumnType::kText:
          out += stmt.read_text(c);
          break;
        case ColumnType::kBlob: {
          const auto blob = stmt.read_blob(c);
          out += fmt::format("blob{}:", blob.size());
          for (std::byte b : blob) out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
          break;
        }
        default:
          out += "?";
      }
    }
    out += '\n';
  }
  return out;
}

// The whole content of an index database, for before/after comparisons.
inline std::string dump_database(Connection& db) {
  return dump_query(db, "SELECT id, source_path, chunk_index, text, headings, metadata FROM documents ORDER BY id", 6) +
         dump_query(db, "SELECT id, dim, vector FROM embeddings ORDER BY id", 3) +
         dump_query(db, "SELECT source_path, content_hash FROM files ORDER BY source_path", 2) +
         dump_query(db, "SELECT key, value FROM meta ORDER BY key", 2);
}

}  // namespace quarnel::store::test
