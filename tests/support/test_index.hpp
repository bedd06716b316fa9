#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embed/embedder.hpp"
#include "store/chunk.hpp"
#include "support/run.hpp"

// Index databases for tests, written through the store with vectors from
// the test model, and model caches that let the binary read them without a
// network.
namespace quarnel::test {

// A model cache directory that holds the test model where the embedder
// looks for bge-small-en-v1.5, for QUARNEL_MODEL_CACHE of a child process.
// Made once per test process.
const std::filesystem::path& test_model_cache();

// A model cache under `dir` ("model-cache") holding the test model, and
// options that run the binary in `dir` with it: HOME is `dir`, the user
// cache is "xdg" below it, and the model hub is a closed port, so a download
// would fail at once.
RunOptions with_test_model(const std::filesystem::path& dir);

// The test model, loaded from the fixtures.
embed::EmbedderPtr test_embedder();

// A chunk as the chunker would make it: text "H1 > H2\n\n{body}" (the body
// alone without headings) and metadata with `_chunk_id` (omitted when
// `chunk_id` is empty), `_start_line` and `_end_line`.
store::Chunk make_chunk(std::string source_path, std::uint64_t chunk_index, std::vector<std::string> headings,
                        std::string_view body, std::string chunk_id);

// Writes `chunks` (grouped by source_path, in chunk_index order per file)
// into the database at `db`, creating it when missing, in one index run
// with vectors from the test model; `prune` paths are deleted first and
// `instructions`, when given, is stored. Throws on any failure.
void write_test_index(const std::filesystem::path& db, std::span<const store::Chunk> chunks,
                      const std::optional<std::string>& instructions = std::nullopt,
                      std::span<const std::string> prune = {});

}  // namespace quarnel::test
