#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "embed/catalogue.hpp"
#include "embed/embedder_state.hpp"
#include "index/chunk.hpp"
#include "store/compat.hpp"
#include "store/write_transaction.hpp"
#include "support/run.hpp"
#include "util/sha256.hpp"

// An index database written through the store with the test model's
// passage vectors, and a model cache the binary finds without a network.
namespace quarnel::test {

// Writes `chunks` (grouped by source_path, each group in chunk_index order)
// into a new database at `db`.
inline void write_test_db(const std::filesystem::path& db, const std::vector<index::Chunk>& chunks) {
  embed::EmbedderPtr embedder = embed::open_embedder(fixtures_dir() / "model", embed::bge_small_en_v15());
  std::map<std::string, std::vector<index::Chunk>> by_file;
  for (const index::Chunk& c : chunks) by_file[c.source_path].push_back(c);
  std::vector<std::vector<std::vector<float>>> vectors;
  std::vector<std::string> hashes;
  for (const auto& [path, file_chunks] : by_file) {
    std::vector<std::string> texts;
    for (const index::Chunk& c : file_chunks) texts.push_back(c.text);
    vectors.push_back(embed::embed_passages(*embedder, texts));
    hashes.push_back(util::sha256_hex(path));
  }
  std::vector<store::FileWrite> files;
  std::size_t i = 0;
  for (const auto& [path, file_chunks] : by_file) {
    files.push_back(store::FileWrite{path, hashes[i], file_chunks, vectors[i]});
    ++i;
  }
  store::Connection conn = store::open_for_index(db);
  store::write_index(conn, files, {}, std::nullopt);
}

// A model cache under `dir` holding the test model, and the environment
// that points the binary at it (downloads would fail at once).
inline RunOptions with_test_model(const std::filesystem::path& dir) {
  const std::filesystem::path cache = dir / "model-cache";
  const std::filesystem::path files = embed::model_files_dir(cache, embed::bge_small_en_v15());
  std::filesystem::create_directories(files);
  std::filesystem::copy(fixtures_dir() / "model", files,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
  RunOptions options;
  options.env = {{"QUARNEL_MODEL_CACHE", cache.string()},
                 {"HOME", dir.string()},
                 {"XDG_CACHE_HOME", (dir / "xdg").string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:9"}};
  options.cwd = dir;
  return options;
}

}  // namespace quarnel::test
