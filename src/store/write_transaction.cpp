#include "store/write_transaction.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "embed/embedder.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"

namespace quarnel::store {
namespace {

// The stored generation plus one; 1 when the row is missing, unreadable or
// not an unsigned decimal number. A counter at its maximum also restarts at
// 1, since the value must change with every write.
std::uint64_t next_generation(Connection& db) {
  try {
    Statement stmt = db.prepare("SELECT value FROM meta WHERE key = 'generation'");
    if (!stmt.step()) return 1;
    const std::uint64_t current = parse_u64(stmt.read_text(0));
    if (current == std::numeric_limits<std::uint64_t>::max()) return 1;
    return current + 1;
  } catch (const Error&) {
    return 1;
  }
}

void check_vector(const Chunk& chunk, const std::vector<float>& vector) {
  if (vector.empty()) throw Error(fmt::format("empty vector for {}[{}]", chunk.source_path, chunk.chunk_index));
  if (vector.size() != embed::kDim) {
    throw Error(fmt::format("vector dim {} != expected {} for {}[{}]", vector.size(), embed::kDim,
                            chunk.source_path, chunk.chunk_index));
  }
}

// The statements are prepared per file, after its old rows are gone, so a
// call without files never compiles them (an adopted older `files` table
// may lack the key that the upsert names).
void write_files(Connection& db, std::span<const FileWrite> files) {
  std::array<std::byte, kVectorBytes> blob;

  for (const FileWrite& file : files) {
    delete_path_rows(db, file.source_path);
    Statement insert_chunk = db.prepare(
        "INSERT INTO documents (source_path, chunk_index, text, headings, metadata) VALUES (?1, ?2, ?3, ?4, ?5)");
    Statement insert_vector = db.prepare("INSERT INTO embeddings (id, dim, vector) VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
      const Chunk& chunk = file.chunks[i];
      const std::vector<float>& vector = file.vectors[i];
      check_vector(chunk, vector);

      insert_chunk.reset();
      insert_chunk.bind_text(1, chunk.source_path);
      insert_chunk.bind_int64(2, static_cast<std::int64_t>(chunk.chunk_index));
      insert_chunk.bind_text(3, chunk.text);
      insert_chunk.bind_text(4, headings_json(chunk.headings));
      insert_chunk.bind_text(5, metadata_json(chunk));
      insert_chunk.run();
      const std::int64_t id = db.last_insert_rowid();

      encode_vector(vector, blob);
      insert_vector.reset();
      insert_vector.bind_int64(1, id);
      insert_vector.bind_int64(2, static_cast<std::int64_t>(embed::kDim));
      insert_vector.bind_blob(3, blob);
      insert_vector.run();
    }
    Statement upsert_file = db.prepare(
        "INSERT INTO files (source_path, content_hash) VALUES (?1, ?2)\n"
        "ON CONFLICT(source_path) DO UPDATE SET content_hash = excluded.content_hash");
    upsert_file.bind_text(1, file.source_path);
    upsert_file.bind_text(2, file.content_hash);
    upsert_file.run();
  }
}

}  // namespace

void write_index(Connection& db, std::span<const FileWrite> files, std::span<const std::string> prune,
                 const std::optional<std::string>& instructions) {
  for (const FileWrite& file : files) {
    if (file.chunks.size() != file.vectors.size()) {
      throw Error(fmt::format("chunks ({}) and vectors ({}) length mismatch for {}", file.chunks.size(),
                              file.vectors.size(), file.source_path));
    }
  }

  Transaction tx(db);
  for (const std::string& path : prune) delete_path_rows(db, path);
  write_files(db, files);
  meta_set(db, kKeyModelId, embed::kModelId);
  meta_set(db, kKeyDim, kDimText);
  meta_set(db, kKeyChunkerVersion, kChunkerVersion);
  meta_set(db, kKeyGeneration, fmt::format("{}", next_generation(db)));
  meta_set(db, kKeyEmbeddingFingerprint, embedding_fingerprint());
  if (instructions) meta_set(db, kKeyInstructions, *instructions);
  tx.commit();
}

}  // namespace quarnel::store
