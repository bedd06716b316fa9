#include "store/compat.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "embed/embedder.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quarnel::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

struct RequiredColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};

const std::array<RequiredColumns, 4>& required_columns() {
  static const std::array<RequiredColumns, 4> tables = {{
      {"documents", {"id", "source_path", "chunk_index", "text", "headings", "metadata"}},
      {"embeddings", {"id", "dim", "vector"}},
      {"meta", {"key", "value"}},
      {"files", {"source_path", "content_hash"}},
  }};
  return tables;
}

// A stat of the path succeeds.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

Connection open_for_index(const std::filesystem::path& path) {
  const bool existed = path_exists(path);
  Connection db = context(fmt::format("open {}", util::path_text(path)), [&] {
    return Connection(path, OpenFlags{.read_only = false, .create = true, .uri = true, .no_mutex = true});
  });
  db.set_busy_timeout(kBusyTimeoutMs);
  db.exec(kSchemaBatch);

  const auto version = meta_get(db, kKeySchemaVersion);
  if (version) {
    if (*version != kSchemaVersion) throw Error(fmt::format("unsupported schema_version {}", *version));
  } else if (!existed) {
    ensure_schema_version(db);
  } else if (check_legacy_schema(db)) {
    // An older file with every column we read: adopt it, and drop the keys
    // that would vouch for its vectors so the next run re-embeds everything.
    ensure_schema_version(db);
    delete_compat_keys(db);
  } else {
    throw Error("database has no schema_version and its schema is incompatible; move it aside and re-run index");
  }
  return db;
}

bool migration_required(Connection& db) {
  if (count_chunks(db) == 0) return false;
  const std::array<std::pair<std::string_view, std::string_view>, 4> expected = {{
      {kKeyModelId, embed::kModelId},
      {kKeyDim, kDimText},
      {kKeyChunkerVersion, kChunkerVersion},
      {kKeyEmbeddingFingerprint, embedding_fingerprint()},
  }};
  for (const auto& [key, value] : expected) {
    const auto stored = meta_get(db, key);
    if (!stored || *stored != value) return true;
  }
  return load_file_hashes(db).empty();
}

Connection open_read_only(const std::filesystem::path& path) {
  Connection db = context(fmt::format("open {} read-only", util::path_text(path)),
                          [&] { return Connection(path, OpenFlags{.read_only = true}); });
  db.set_busy_timeout(kBusyTimeoutMs);
  const auto version = meta_get(db, kKeySchemaVersion);
  if (!version) throw Error("database has no schema_version; re-run index");
  if (*version != kSchemaVersion) throw Error(fmt::format("unsupported schema_version {}", *version));
  return db;
}

void check_compat(Connection& db) {
  const auto fingerprint = meta_get(db, kKeyEmbeddingFingerprint);
  if (!fingerprint) throw Error("database has no embedding_fingerprint; re-run index");
  if (*fingerprint != embedding_fingerprint()) {
    throw Error("database embedding_fingerprint is incompatible; re-run index");
  }

  const auto model = meta_get(db, kKeyModelId);
  if (!model) throw Error("database has no model_id; re-run index");
  if (*model != embed::kModelId) {
    throw Error(fmt::format("database model {} != current \"{}\"; re-run index", *model, embed::kModelId));
  }

  const auto dim_text = meta_get(db, kKeyDim);
  if (!dim_text) throw Error("database has no dim; re-run index");
  const std::uint64_t dim = context("parse meta.dim", [&] { return parse_u64(*dim_text); });
  if (dim != embed::kDim) {
    throw Error(fmt::format("database dim {} != {} dim {}; re-run index", dim, embed::kModelId, embed::kDim));
  }
}

void ensure_schema_version(Connection& db) { meta_set(db, kKeySchemaVersion, kSchemaVersion); }

void delete_compat_keys(Connection& db) {
  db.prepare("DELETE FROM meta WHERE key IN ('chunker_version', 'embedding_fingerprint')").run();
}

bool check_legacy_schema(Connection& db) {
  for (const auto& [table, columns] : required_columns()) {
    // The table names are our own constants; PRAGMA takes no parameters.
    Statement stmt = db.prepare(fmt::format("PRAGMA table_info({})", table));
    std::set<std::string, std::less<>> present;
    while (stmt.step()) present.emplace(stmt.read_text(1));
    for (const auto column : columns) {
      if (!present.contains(column)) return false;
    }
  }
  return true;
}

}  // namespace quarnel::store
