#include "store/compat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "store/corpus.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/store_fixture.hpp"
#include "store/write_transaction.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::dump_query;
using test::error_text;
using test::write_paths;

const std::string kFingerprint = "v1|onnx:BAAI/bge-small-en-v1.5|dim:384|pool:model-default|l2:true|query:bge-v1.5";

Connection create_raw(const std::filesystem::path& path, const std::string& sql) {
  Connection db(path, OpenFlags{.create = true});
  db.exec(sql);
  return db;
}

TEST(OpenForIndex, CreatesAMissingFileWithOnlyTheSchemaVersion) {
  TempDir dir;
  Connection db = open_for_index(dir / "new.db");
  EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
  EXPECT_EQ(dump_query(db, "SELECT key, value FROM meta", 2), "schema_version|1\n");
  EXPECT_EQ(dump_query(db, "PRAGMA journal_mode", 1), "wal\n");
  EXPECT_EQ(dump_query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", 1),
            "documents\nembeddings\nfiles\nmeta\n");
  EXPECT_EQ(count_chunks(db), 0);
  EXPECT_FALSE(migration_required(db));
}

TEST(OpenForIndex, AdoptsAZeroByteFile) {
  TempDir dir;
  quarnel::test::write_file(dir / "empty.db", "");
  Connection db = open_for_index(dir / "empty.db");
  EXPECT_EQ(dump_query(db, "SELECT key, value FROM meta", 2), "schema_version|1\n");
}

TEST(OpenForIndex, AdoptsALegacyFileAndDropsItsCompatibilityKeys) {
  TempDir dir;
  // Old layout: other column types and an extra column, no schema_version.
  create_raw(dir / "old.db",
             "CREATE TABLE documents (id INTEGER PRIMARY KEY, source_path TEXT, chunk_index INT, text TEXT,"
             " headings TEXT, metadata TEXT, extra BLOB);"
             "CREATE TABLE embeddings (id INTEGER PRIMARY KEY, dim INT, vector BLOB);"
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
             "CREATE TABLE files (source_path TEXT PRIMARY KEY, content_hash TEXT);"
             "INSERT INTO documents VALUES (1, 'a.md', 0, 'old', '[]', '{}', NULL);"
             "INSERT INTO files VALUES ('a.md', 'h');"
             "INSERT INTO meta VALUES ('model_id', 'BAAI/bge-small-en-v1.5'), ('dim', '384'),"
             " ('chunker_version', '4'), ('embedding_fingerprint', '" +
                 kFingerprint + "');");
  Connection db = open_for_index(dir / "old.db");
  EXPECT_EQ(dump_query(db, "SELECT key, value FROM meta ORDER BY key", 2),
            "dim|384\nmodel_id|BAAI/bge-small-en-v1.5\nschema_version|1\n");
  EXPECT_TRUE(migration_required(db));
}

TEST(OpenForIndex, RefusesAnUnversionedFileMissingARequiredColumn) {
  TempDir dir;
  create_raw(dir / "bad.db",
             "CREATE TABLE documents (id INTEGER PRIMARY KEY, source_path TEXT, chunk_index INT, text TEXT,"
             " headings TEXT)");
  EXPECT_EQ(error_text([&] { open_for_index(dir / "bad.db"); }),
            "database has no schema_version and its schema is incompatible; move it aside and re-run index");
  // Only the schema batch ran: the missing tables exist now, the version does not.
  Connection db(dir / "bad.db", OpenFlags{.read_only = true});
  EXPECT_EQ(dump_query(db, "SELECT COUNT(*) FROM meta", 1), "0\n");
  EXPECT_FALSE(check_legacy_schema(db));
}

TEST(SchemaVersion, OtherThanOneIsRefusedByReadersAndTheIndexSide) {
  TempDir dir;
  { Connection db = open_for_index(dir / "v2.db"); meta_set(db, "schema_version", "2"); }
  EXPECT_EQ(error_text([&] { open_for_index(dir / "v2.db"); }), "unsupported schema_version 2");
  EXPECT_EQ(error_text([&] { open_read_only(dir / "v2.db"); }), "unsupported schema_version 2");
}

TEST(OpenReadOnly, ReportsMissingFilesVersionlessFilesAndNonDatabases) {
  TempDir dir;
  const auto missing = dir / "missing.db";
  EXPECT_EQ(error_text([&] { open_read_only(missing); }),
            fmt::format("open {} read-only: unable to open database file", missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing));

  create_raw(dir / "bare.db", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(error_text([&] { open_read_only(dir / "bare.db"); }), "database has no schema_version; re-run index");

  const auto notes = dir / "notes.txt";
  quarnel::test::write_file(notes, std::string(4096, 'x'));
  const std::string not_a_database = fmt::format("database {}: file is not a database", notes.string());
  EXPECT_EQ(error_text([&] { open_read_only(notes); }), not_a_database);
  EXPECT_EQ(error_text([&] { open_for_index(notes); }), not_a_database);
}

TEST(OpenForIndex, ReportsAnUnopenablePath) {
  TempDir dir;
  const auto path = dir / "no-such-dir" / "x.db";
  EXPECT_EQ(error_text([&] { open_for_index(path); }),
            fmt::format("open {}: unable to open database file", path.string()));
}

TEST(OpenDamagedSchema, RefusesTablesThatAreNotPlainTablesBeforeQueryingThem) {
  const std::string moved = "; move it aside and re-run index";
  const std::string endless = " AS WITH RECURSIVE r(a, b, c) AS (SELECT 1, 2, 3 UNION ALL SELECT a, b, c FROM r) ";
  struct Case {
    std::string name;
    std::string sql;  // run on an intact index
    std::string reader_error;
    std::string index_error;  // "{}" stands for the path
  };
  const std::vector<Case> cases = {
      {"endless meta view",
       "ALTER TABLE meta RENAME TO m; CREATE VIEW meta" + endless + "SELECT a AS key, b AS value FROM r",
       "database meta is a view, not a table" + moved, "database meta is a view, not a table" + moved},
      {"endless documents view",
       "ALTER TABLE documents RENAME TO d; CREATE VIEW documents" + endless +
           "SELECT a AS id, 'p' AS source_path, b AS chunk_index, 't' AS text, '[]' AS headings, '{}' AS metadata "
           "FROM r",
       "database documents is a view, not a table" + moved, "database documents is a view, not a table" + moved},
      {"plain embeddings view", "ALTER TABLE embeddings RENAME TO e; CREATE VIEW embeddings AS SELECT * FROM e",
       "database embeddings is a view, not a table" + moved, "database embeddings is a view, not a table" + moved},
      {"files view in other letter case", "ALTER TABLE files RENAME TO f; CREATE VIEW FILES AS SELECT * FROM f",
       "database files is a view, not a table" + moved, "database files is a view, not a table" + moved},
      {"an index in place of a table", "ALTER TABLE files RENAME TO f; CREATE INDEX files ON f(content_hash)",
       "database files is an index, not a table" + moved, "database {}: there is already an index named files"},
      {"virtual documents",
       "ALTER TABLE documents RENAME TO d; CREATE VIRTUAL TABLE documents USING fts4(source_path, chunk_index, "
       "text, headings, metadata)",
       "database documents is a virtual table, not a table" + moved,
       "database documents is a virtual table, not a table" + moved},
      {"computed column",
       "DROP TABLE embeddings; CREATE TABLE embeddings (id INTEGER PRIMARY KEY, dim INTEGER NOT NULL, "
       "vector BLOB GENERATED ALWAYS AS (zeroblob(900000000)) VIRTUAL)",
       "database column embeddings.vector is computed, not stored" + moved,
       "database column embeddings.vector is computed, not stored" + moved},
      {"trigger that grows the file",
       "CREATE TRIGGER grow AFTER INSERT ON Documents BEGIN INSERT INTO meta SELECT 'k' || n, 'v' FROM "
       "(WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r); END",
       "no error", "database has a trigger grow on documents" + moved},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir / "damaged.db";
    {
      Connection db = open_for_index(path);
      write_paths(db, {"a.md"});
      db.exec(c.sql);
    }
    EXPECT_EQ(error_text([&] { open_read_only(path); }), c.reader_error) << c.name;
    EXPECT_EQ(error_text([&] { open_for_index(path); }), fmt::format(fmt::runtime(c.index_error), path.string()))
        << c.name;
  }
}

TEST(CheckCompat, ReportsTheFirstFailureInOrder) {
  struct Case {
    std::optional<std::string> fingerprint, model, dim;
    std::string expected;
  };
  const std::string model = "BAAI/bge-small-en-v1.5";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "database has no embedding_fingerprint; re-run index"},
      {kFingerprint + " ", model, "384", "database embedding_fingerprint is incompatible; re-run index"},
      {"v1|onnx:other", std::nullopt, "x", "database embedding_fingerprint is incompatible; re-run index"},
      {kFingerprint, std::nullopt, std::nullopt, "database has no model_id; re-run index"},
      {kFingerprint, "other/model", "768",
       "database model other/model != current \"BAAI/bge-small-en-v1.5\"; re-run index"},
      {kFingerprint, model, std::nullopt, "database has no dim; re-run index"},
      {kFingerprint, model, "384 ", "parse meta.dim: invalid digit found in string"},
      {kFingerprint, model, "", "parse meta.dim: cannot parse integer from empty string"},
      {kFingerprint, model, "99999999999999999999", "parse meta.dim: number too large to fit in target type"},
      {kFingerprint, model, "768", "database dim 768 != BAAI/bge-small-en-v1.5 dim 384; re-run index"},
      {kFingerprint, model, "0384", "no error"},
      {kFingerprint, model, "+384", "no error"},
      {kFingerprint, model, "384", "no error"},
  };
  TempDir dir;
  Connection db = open_for_index(dir / "c.db");
  for (const Case& c : cases) {
    db.exec("DELETE FROM meta WHERE key <> 'schema_version'");
    if (c.fingerprint) meta_set(db, "embedding_fingerprint", *c.fingerprint);
    if (c.model) meta_set(db, "model_id", *c.model);
    if (c.dim) meta_set(db, "dim", *c.dim);
    EXPECT_EQ(error_text([&] { check_compat(db); }), c.expected) << c.dim.value_or("(no dim)");
  }
}

TEST(MigrationRequired, ComparesTheMetaKeysAsTextWhenThereAreChunks) {
  struct Case {
    std::string_view key;
    std::optional<std::string> value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"dim", "384", false},
      {"dim", "0384", true},
      {"dim", "+384", true},
      {"model_id", "other/model", true},
      {"model_id", std::nullopt, true},
      {"chunker_version", "3", true},
      {"chunker_version", std::nullopt, true},
      {"embedding_fingerprint", std::nullopt, true},
  };
  TempDir dir;
  Connection db = open_for_index(dir / "m.db");
  for (const Case& c : cases) {
    write_paths(db, {"a.md"});
    if (c.value) {
      meta_set(db, c.key, *c.value);
    } else {
      db.exec(fmt::format("DELETE FROM meta WHERE key = '{}'", c.key));
    }
    EXPECT_EQ(migration_required(db), c.expected) << c.key << " = " << c.value.value_or("(absent)");
  }

  write_paths(db, {"a.md"});
  db.exec("DELETE FROM files");
  EXPECT_TRUE(migration_required(db)) << "chunks without any files row";

  db.exec("DELETE FROM documents; DELETE FROM meta WHERE key = 'model_id'");
  EXPECT_FALSE(migration_required(db)) << "no chunks";
}

TEST(Wal, AReaderSeesTheLastCommitAndASecondWriterTimesOutCleanly) {
  TempDir dir;
  const auto path = dir / "wal.db";
  {
    Connection db = open_for_index(path);
    write_paths(db, {"a.md"});
    meta_set(db, "instructions", "committed");
  }

  Connection writer = open_for_index(path);
  auto tx = std::make_unique<Transaction>(writer);
  delete_path_rows(writer, "a.md");
  meta_set(writer, "instructions", "pending");

  Connection reader = open_read_only(path);
  EXPECT_EQ(meta_get(reader, "instructions"), "committed");
  EXPECT_EQ(load_corpus(reader).chunks.size(), 1u);

  Connection second = open_for_index(path);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { write_paths(second, {"b.md"}); }),
            fmt::format("database {}: database is locked", path.string()));
  // It waited for the busy timeout rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
  EXPECT_FALSE(second.in_transaction());

  tx->commit();
  tx.reset();
  Connection after = open_read_only(path);
  EXPECT_EQ(meta_get(after, "instructions"), "pending");
  EXPECT_EQ(count_chunks(after), 0);

  // The failed writer's connection is usable once the lock is gone.
  write_paths(second, {"b.md"});
  EXPECT_EQ(load_indexed_paths(after), (std::unordered_set<std::string>{"b.md"}));
}

}  // namespace
}  // namespace quarnel::store
