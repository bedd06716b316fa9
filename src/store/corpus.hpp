#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bm25/bm25.hpp"

namespace quarnel::store {

class Connection;

// One stored chunk in memory.
struct IndexedChunk {
  std::int64_t id = 0;
  std::string source_path;
  std::size_t chunk_index = 0;
  std::string text;
  std::vector<std::string> headings;
  nlohmann::json metadata = nlohmann::json::object();
  // The chunk's vector (its row's dim floats), inside the owning Corpus's
  // `vector_data`; valid while that Corpus lives.
  std::span<const float> vector;
};

// A whole index database in memory: every chunk that has a vector, in
// ascending id order, with BM25 statistics in the same order. Move-only,
// since the chunks' vectors point into `vector_data`.
struct Corpus {
  Corpus() = default;
  Corpus(Corpus&&) = default;
  Corpus& operator=(Corpus&&) = default;
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  std::vector<IndexedChunk> chunks;
  bm25::Bm25Index bm25;
  std::vector<float> vector_data;  // all vectors back to back, in chunk order
};

// Every chunk of `db` with its vector, in ascending id order, plus BM25
// statistics. Checks compatibility first. Reads `db` on the calling thread
// while up to seven worker threads of its own parse and count; all of them
// are done when it returns. Throws Error "load documents" with the failing
// step as its cause.
Corpus load_corpus(Connection& db);

}  // namespace quarnel::store
