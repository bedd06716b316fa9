#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunk.hpp"
#include "store/connection.hpp"

namespace quarnel::store {

// One changed file as the write sees it. Borrows everything from the
// caller's records, which must outlive the write_index call.
struct FileWrite {
  std::string_view source_path;
  std::string_view content_hash;                // 64 lowercase hex digits
  std::span<const Chunk> chunks;                // in chunk_index order
  std::span<const std::vector<float>> vectors;  // one per chunk, same order
};

// Stores one index run in one transaction ("BEGIN DEFERRED" ... "COMMIT") on
// `db`, the connection from open_for_index, which must be in autocommit
// mode. In order: deletes the rows of every `prune` path; for every file,
// replaces its chunks and vectors and upserts its `files` row; then writes
// `model_id`, `dim`, `chunker_version`, `generation` (the stored value plus
// one, or 1 when it is absent or not a number), `embedding_fingerprint`
// and, when given, `instructions` (otherwise a stored value stays).
//
// Either all of it is committed or, on any failure, the transaction is
// rolled back and the first error is thrown unchanged:
// "chunks ({}) and vectors ({}) length mismatch for {path}" (checked before
// anything is written), "empty vector for {path}[{index}]",
// "vector dim {len} != expected 384 for {path}[{index}]", or the SQLite
// error (a busy lock after the 5000 ms timeout, a constraint, ...).
void write_index(Connection& db, std::span<const FileWrite> files, std::span<const std::string> prune,
                 const std::optional<std::string>& instructions);

}  // namespace quarnel::store
