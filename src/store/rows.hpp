#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/connection.hpp"

// The small queries over the `documents` and `files` rows that the index
// run and the readers share. Every function throws the SQLite layer's Error
// unchanged; a column that is not text where text is read fails with the
// column type error.
namespace quarnel::store {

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
