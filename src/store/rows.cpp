#include "store/rows.hpp"

#include <fmt/format.h>

#include "embed/embedder.hpp"

namespace quarnel::store {

std::int64_t count_chunks(Connection& db) {
  Statement stmt = db.prepare("SELECT COUNT(*) FROM documents");
  stmt.step();
  return stmt.read_int64(0);
}

std::string summary_line(Connection& db) {
  const std::int64_t chunks = count_chunks(db);
  Statement stmt = db.prepare("SELECT DISTINCT source_path FROM documents ORDER BY source_path");
  std::size_t files = 0;
  std::string shown;
  while (stmt.step()) {
    // Every path is read, shown or not, so a value that is not text fails
    // wherever it sorts.
    const std::string_view path = stmt.read_text(0);
    if (files < 5) {
      if (files > 0) shown += ", ";
      shown += path;
    }
    ++files;
  }
  const std::string_view tail = files > 5 ? ", \u2026" : "";
  return fmt::format("{} chunks across {} files ({}{}) [{}/{}d]", chunks, files, shown, tail, embed::kModelId,
                     embed::kDim);
}

std::unordered_set<std::string> load_indexed_paths(Connection& db) {
  Statement stmt = db.prepare("SELECT DISTINCT source_path FROM documents");
  std::unordered_set<std::string> paths;
  while (stmt.step()) paths.emplace(stmt.read_text(0));
  return paths;
}

std::unordered_map<std::string, std::string> load_file_hashes(Connection& db) {
  Statement stmt = db.prepare("SELECT source_path, content_hash FROM files");
  std::unordered_map<std::string, std::string> hashes;
  while (stmt.step()) hashes.emplace(stmt.read_text(0), stmt.read_text(1));
  return hashes;
}

void delete_path_rows(Connection& db, std::string_view path) {
  Statement chunks = db.prepare("DELETE FROM documents WHERE source_path = ?1");
  chunks.bind_text(1, path);
  chunks.run();
  Statement file = db.prepare("DELETE FROM files WHERE source_path = ?1");
  file.bind_text(1, path);
  file.run();
}

}  // namespace quarnel::store
