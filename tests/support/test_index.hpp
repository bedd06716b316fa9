#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/chunk.hpp"

// Index databases for tests, written through the store with vectors from
// the test model, until tests can run the index command itself.
namespace quarnel::test {

// A model cache directory that holds the test model where the embedder
// looks for bge-small-en-v1.5. Made once per test process; it also sets
// QUARNEL_MODEL_CACHE to it, so in-process embedders and child processes
// (which inherit the environment) load the test model.
const std::filesystem::path& test_model_cache();

// A chunk as the chunker would make it: text "H1 > H2\n\n{body}" (the body
// alone without headings) and metadata with `_chunk_id` (omitted when
// `chunk_id` is empty), `_start_line` and `_end_line`.
index::Chunk make_chunk(std::string source_path, std::uint64_t chunk_index, std::vector<std::string> headings,
                        std::string_view body, std::string chunk_id);

// Writes `chunks` (grouped by source_path, in chunk_index order per file)
// into the database at `db`, creating it when missing, in one index run
// with vectors from the test model; `prune` paths are deleted first and
// `instructions`, when given, is stored. Throws on any failure.
void write_test_index(const std::filesystem::path& db, std::span<const index::Chunk> chunks,
                      const std::optional<std::string>& instructions = std::nullopt,
                      std::span<const std::string> prune = {});

}  // namespace quarnel::test
