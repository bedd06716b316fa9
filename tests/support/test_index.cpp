#include "support/test_index.hpp"

#include <map>

#include "embed/catalogue.hpp"
#include "embed/embedder_state.hpp"
#include "store/compat.hpp"
#include "store/write_transaction.hpp"
#include "support/temp_dir.hpp"
#include "support/test_model.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {
namespace {

embed::Embedder& shared_embedder() {
  static embed::EmbedderPtr embedder = test_embedder();
  return *embedder;
}

}  // namespace

const std::filesystem::path& test_model_cache() {
  static TempDir dir;
  static const std::filesystem::path cache = [] {
    install_test_model(dir.path());
    return dir.path();
  }();
  return cache;
}

RunOptions with_test_model(const std::filesystem::path& dir) {
  install_test_model(dir / "model-cache");
  RunOptions options;
  options.env = {{"QUARNEL_MODEL_CACHE", (dir / "model-cache").string()},
                 {"HOME", dir.string()},
                 {"XDG_CACHE_HOME", (dir / "xdg").string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:9"}};
  options.cwd = dir;
  return options;
}

embed::EmbedderPtr test_embedder() { return embed::open_embedder(test_model_dir(), embed::bge_small_en_v15()); }

store::Chunk make_chunk(std::string source_path, std::uint64_t chunk_index, std::vector<std::string> headings,
                        std::string_view body, std::string chunk_id) {
  store::Chunk c;
  std::string text;
  for (std::size_t i = 0; i < headings.size(); ++i) text += (i > 0 ? " > " : "") + headings[i];
  c.text = headings.empty() ? std::string(body) : text + "\n\n" + std::string(body);
  c.source_path = std::move(source_path);
  c.headings = std::move(headings);
  c.chunk_index = chunk_index;
  if (!chunk_id.empty()) c.metadata["_chunk_id"] = chunk_id;
  c.metadata["_start_line"] = 1;
  c.metadata["_end_line"] = 2;
  return c;
}

void write_test_index(const std::filesystem::path& db, std::span<const store::Chunk> chunks,
                      const std::optional<std::string>& instructions, std::span<const std::string> prune) {
  struct File {
    std::string hash;
    std::vector<store::Chunk> chunks;
    std::vector<std::vector<float>> vectors;
  };
  std::map<std::string, File> files;
  for (const auto& c : chunks) files[c.source_path].chunks.push_back(c);
  std::vector<store::FileWrite> writes;
  for (auto& [path, file] : files) {
    std::vector<std::string> texts;
    std::string all;
    for (const auto& c : file.chunks) {
      texts.push_back(c.text);
      all += c.text;
      all += '\0';
    }
    file.hash = util::sha256_hex(all);
    file.vectors = embed::embed_passages(shared_embedder(), texts);
    writes.push_back({path, file.hash, file.chunks, file.vectors});
  }
  store::Connection conn = store::open_for_index(db);
  store::write_index(conn, writes, prune, instructions);
}

}  // namespace quarnel::test
