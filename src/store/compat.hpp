#pragma once

#include <filesystem>

#include "store/connection.hpp"

// Opening the index database and its compatibility tests. Unless a message
// is named, every function throws the SQLite layer's Error unchanged, which
// names the file ("database {path}" over SQLite's message).
namespace quarnel::store {

// Opens `path` for the index run: read-write, created when missing, URI
// names accepted, no per-connection mutex (use it from one thread at a
// time), busy timeout 5000 ms. Runs the schema batch, then settles the
// schema version in autocommit mode: "1" passes; a new file gets it; an
// existing file without it is adopted when check_legacy_schema passes (its
// compatibility keys are then deleted). Nothing is undone on failure.
// Throws Error "open {path}" (SQLite cause, "not a regular file ({kind})"
// for a directory, FIFO or device, or, for a file this process may not
// write, "the file can be opened only for reading (...); index must write
// it"), "unsupported schema_version {}",
// "database has no schema_version and its schema is incompatible; move it
// aside and re-run index", or an error of the table check: "database {name}
// is a {view, ...}, not a table; ...", "database {name} is a virtual table,
// not a table; ...", "database column {table}.{column} is computed, not
// stored; ..." or "database has a trigger {name} on {table}; ...", each
// ending "move it aside and re-run index".
Connection open_for_index(const std::filesystem::path& path);

// True when the stored vectors no longer fit the current embedder: the
// database has chunks and `model_id`, `dim` (as the exact text "384"),
// `chunker_version` or `embedding_fingerprint` differs or is absent, or the
// `files` table is empty. False for a database without chunks.
bool migration_required(Connection& db);

// Opens `path` read-only (never created; SQLite's default threading and URI
// handling) with a busy timeout of 5000 ms, as every reader does. A path
// that is not a regular file is refused before SQLite sees it. In a
// directory where this process cannot create the "-shm" file (a read-only
// mount, an image shipped read-only) a database without WAL content is
// opened as immutable; the file format stays as it is. Throws Error "open
// {path} read-only" with the cause: SQLite's, "not a regular file ({kind})",
// or, when "-wal" holds changes but "-shm" is missing and cannot be made,
// a message that says so.
Connection connect_read_only(const std::filesystem::path& path);

// connect_read_only, then the table check of open_for_index (without its
// trigger test: readers fire none) and the schema version test. Throws the
// errors of connect_read_only and of the table check, "database has no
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

// meta_set of `schema_version` = "1".
void ensure_schema_version(Connection& db);

// Deletes `chunker_version` and `embedding_fingerprint` from meta; missing
// keys are fine.
void delete_compat_keys(Connection& db);

// True when documents, embeddings, meta and files all have the columns the
// program reads (extra columns, types and constraints are not looked at).
bool check_legacy_schema(Connection& db);

}  // namespace quarnel::store
