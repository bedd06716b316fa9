#include "store/compat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "embed/embedder.hpp"
#include "store/db_file.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

struct RequiredColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};

constexpr std::string_view kMoveAside = "move it aside and re-run index";

constexpr std::string_view kReadOnlyFile =
    "the file can be opened only for reading (its permissions, its owner or a read-only file system); index "
    "must write it";

const std::array<RequiredColumns, 4>& required_columns() {
  static const std::array<RequiredColumns, 4> tables = {{
      {"documents", {"id", "source_path", "chunk_index", "text", "headings", "metadata"}},
      {"embeddings", {"id", "dim", "vector"}},
      {"meta", {"key", "value"}},
      {"files", {"source_path", "content_hash"}},
  }};
  return tables;
}

bool is_required_table(std::string_view name) {
  for (const auto& required : required_columns()) {
    if (required.table == name) return true;
  }
  return false;
}

// The four tables must be tables: a view (which may recurse without end),
// a virtual table or another kind of object there could make any query on
// it unbounded. A computed column is refused for the same reason, and, on
// the writing side, a trigger on the tables, which every write would fire.
// A table that does not exist is left to the queries that need it.
void check_tables(Connection& db, bool writer) {
  std::set<std::string, std::less<>> tables;
  {
    Statement stmt = db.prepare("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master");
    while (stmt.step()) {
      const std::string type(stmt.read_text(0));
      const std::string name = util::ascii_lowercase(stmt.read_text(1));
      const std::string on = util::ascii_lowercase(stmt.read_text(2));
      const bool ours = is_required_table(name);
      if (ours && type != "table") {
        const std::string_view article = type.starts_with('i') ? "an" : "a";
        throw Error(fmt::format("database {} is {} {}, not a table; {}", name, article, type, kMoveAside));
      }
      if (ours && stmt.read_text(3).starts_with("CREATE VIRTUAL TABLE")) {
        throw Error(fmt::format("database {} is a virtual table, not a table; {}", name, kMoveAside));
      }
      if (writer && type == "trigger" && is_required_table(on)) {
        throw Error(fmt::format("database has a trigger {} on {}; {}", stmt.read_text(1), on, kMoveAside));
      }
      if (ours) tables.insert(name);
    }
  }
  for (const auto& [table, columns] : required_columns()) {
    if (!tables.contains(table)) continue;
    Statement stmt = db.prepare("SELECT name, hidden FROM pragma_table_xinfo(?1)");
    stmt.bind_text(1, table);
    while (stmt.step()) {
      const std::string_view column = stmt.read_text(0);
      const bool computed = stmt.read_int64(1) >= 2;
      if (computed && std::find(columns.begin(), columns.end(), column) != columns.end()) {
        throw Error(fmt::format("database column {}.{} is computed, not stored; {}", table, column, kMoveAside));
      }
    }
  }
}

// Opens `path` the way every reader does. Throws Error "open {path}
// read-only" with the cause.
Connection open_reader(const std::filesystem::path& path) {
  return context(fmt::format("open {} read-only", util::path_text(path)), [&] {
    OpenFlags flags{.read_only = true};
    if (is_regular_db_file(path)) {
      switch (choose_read_only_mode(find_companions(path))) {
        case ReadOnlyMode::kShared:
          break;
        case ReadOnlyMode::kImmutable:
          flags.immutable = true;
          break;
        case ReadOnlyMode::kWalUnreadable:
          throw Error(fmt::format(
              "its write-ahead log {}-wal holds changes that need a {}-shm file, which cannot be created in a "
              "read-only directory; open the database once where it can be written",
              util::path_text(path), util::path_text(path)));
      }
    }
    Connection db(path, flags);
    db.set_busy_timeout(kBusyTimeoutMs);
    return db;
  });
}

}  // namespace

Connection open_for_index(const std::filesystem::path& path) {
  bool existed = false;
  Connection db = context(fmt::format("open {}", util::path_text(path)), [&] {
    existed = is_regular_db_file(path);
    Connection opened(path, OpenFlags{.read_only = false, .create = true, .uri = true, .no_mutex = true});
    // SQLite opens a file it may not write read-only, without an error; the
    // run would embed everything and only then fail to write. Nothing has
    // touched the file yet, so no "-wal" or "-shm" is left behind.
    if (opened.read_only()) throw Error(std::string(kReadOnlyFile));
    return opened;
  });
  db.set_busy_timeout(kBusyTimeoutMs);
  db.exec(kSchemaBatch);
  check_tables(db, /*writer=*/true);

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

Connection connect_read_only(const std::filesystem::path& path) { return open_reader(path); }

Connection open_read_only(const std::filesystem::path& path) {
  Connection db = open_reader(path);
  check_tables(db, /*writer=*/false);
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
