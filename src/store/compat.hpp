#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/connection.hpp"

// Opening the index database, its compatibility tests and the small queries
// that the index run and the readers share. Unless a message is named, every
// function throws the SQLite layer's Error unchanged.
namespace quarnel::store {

// Opens `path` for the index run: read-write, created when missing, URI
// names accepted, no per-connection mutex (use it from one thread at a
// time), busy timeout 5000 ms. Runs the schema batch, then settles the
// schema version in autocommit mode: "1" passes; a new file gets it; an
// existing file without it is adopted when check_legacy_schema passes (its
// compatibility keys are then deleted). Nothing is undone on failure.
// Throws Error "open {path}" (SQLite cause), "unsupported schema_version {}",
// or "database has no schema_version and its schema is incompatible; move it
// aside and re-run index".
Connection open_for_index(const std::filesystem::path& path);

// True when the stored vectors no longer fit the current embedder: the
// database has chunks and `model_id`, `dim` (as the exact text "384"),
// `chunker_version` or `embedding_fingerprint` differs or is absent, or the
// `files` table is empty. False for a database without chunks.
bool migration_required(Connection& db);

// Opens `path` read-only (never created; SQLite's default threading and URI
// handling), busy timeout 5000 ms, and tests the schema version. Throws
// Error "open {path} read-only" (SQLite cause), "database has no
// schema_version; re-run index" or "unsupported schema_version {}".
Connection open_read_only(const std::filesystem::path& path);

// Tests that the stored vectors fit the current embedder, in this order:
// embedding fingerprint, model id, dim. Throws the first failure:
// "database has no embedding_fingerprint; re-run index",
// "database embedding_fingerprint is incompatible; re-run index",
// "database has no model_id; re-run index",
// "database model {stored} != current \"{model}\"; re-run index",
// "database has no dim; re-run index",
// "parse meta.dim" (the parser's error as cause), or
// "database dim {parsed} != {model} dim 384; re-run index".
void check_compat(Connection& db);

// The value of meta `key`, or nullopt when there is no such row. A value
// that is not text fails with the column type error.
std::optional<std::string> meta_get(Connection& db, std::string_view key);

// Inserts meta `key` or replaces its value.
void meta_set(Connection& db, std::string_view key, std::string_view value);

// meta_set of `schema_version` = "1".
void ensure_schema_version(Connection& db);

// Deletes `chunker_version` and `embedding_fingerprint` from meta; missing
// keys are fine.
void delete_compat_keys(Connection& db);

// True when documents, embeddings, meta and files all have the columns the
// program reads (extra columns, types and constraints are not looked at).
bool check_legacy_schema(Connection& db);

// Number of rows of `documents`.
std::int64_t count_chunks(Connection& db);

// "{chunks} chunks across {files} files ({first five paths, ", "-joined}{", …"
// when there are more}) [BAAI/bge-small-en-v1.5/384d]", without a newline.
// Paths are the distinct `documents` paths in byte order.
std::string summary_line(Connection& db);

// The distinct `source_path` values of `documents`.
std::unordered_set<std::string> load_indexed_paths(Connection& db);

// `source_path` -> `content_hash`, from the `files` table.
std::unordered_map<std::string, std::string> load_file_hashes(Connection& db);

// Deletes the chunks of `path` (their vectors go by the cascading foreign
// key, which the index connection turns on) and then its `files` row. A path
// without rows is not an error.
void delete_path_rows(Connection& db, std::string_view path);

}  // namespace quarnel::store
