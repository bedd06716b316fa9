#include "store/write_transaction.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "store/compat.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::dump_database;
using test::dump_query;
using test::error_text;
using test::flat_vector;
using test::make_chunk;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// One file's records, kept alive for the FileWrite that borrows them.
struct FileRecord {
  std::string path;
  std::string hash;
  std::vector<Chunk> chunks;
  std::vector<std::vector<float>> vectors;

  FileWrite view() const { return {path, hash, chunks, vectors}; }
};

FileRecord file_with(std::string path, const std::string& hash, std::size_t n_chunks) {
  FileRecord f{path, hash, {}, {}};
  for (std::size_t i = 0; i < n_chunks; ++i) {
    f.chunks.push_back(make_chunk(path, i, fmt::format("{} chunk {}", path, i)));
    f.vectors.push_back(flat_vector(0.25f * static_cast<float>(i + 1)));
  }
  return f;
}

void write(Connection& db, const std::vector<FileRecord>& records, const std::vector<std::string>& prune = {},
           const std::optional<std::string>& instructions = std::nullopt) {
  std::vector<FileWrite> files;
  for (const auto& r : records) files.push_back(r.view());
  write_index(db, files, prune, instructions);
}

std::string chunk_rows(Connection& db) {
  return dump_query(db, "SELECT source_path, chunk_index, text FROM documents ORDER BY id", 3);
}

class WriteIndex : public ::testing::Test {
 protected:
  TempDir dir_;
  Connection db_ = open_for_index(dir_ / "index.db");
};

TEST_F(WriteIndex, StoresChunksVectorsFileHashesAndMeta) {
  FileRecord a{"a.md", kHashA, {make_chunk("a.md", 0, "A\n\nbody", {"A", "B \"q\""})}, {flat_vector(1.0f)}};
  a.chunks[0].metadata = {{"tags", {"x", "\u00e9"}}, {"_start_line", 1}, {"_chunk_id", "a"}};
  write(db_, {a}, {}, "Use the docs.");

  EXPECT_EQ(dump_query(db_, "SELECT id, source_path, chunk_index, text, headings, metadata FROM documents", 6),
            "1|a.md|0|A\n\nbody|[\"A\",\"B \\\"q\\\"\"]|{\"_chunk_id\":\"a\",\"_start_line\":1,\"tags\":[\"x\",\"\u00e9\"]}\n");
  // 384 little-endian copies of 1.0f (0x3f800000).
  std::string ones;
  for (int i = 0; i < 384; ++i) ones += "0000803f";
  EXPECT_EQ(dump_query(db_, "SELECT id, dim, vector FROM embeddings", 3), "1|384|blob1536:" + ones + "\n");
  EXPECT_EQ(dump_query(db_, "SELECT source_path, content_hash FROM files", 2), "a.md|" + kHashA + "\n");
  EXPECT_EQ(dump_query(db_, "SELECT key, value FROM meta ORDER BY key", 2),
            "chunker_version|4\ndim|384\n"
            "embedding_fingerprint|v1|onnx:BAAI/bge-small-en-v1.5|dim:384|pool:model-default|l2:true|query:bge-v1.5\n"
            "generation|1\ninstructions|Use the docs.\nmodel_id|BAAI/bge-small-en-v1.5\nschema_version|1\n");
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(WriteIndex, StoresEachChunksKeysOverTheFrontMatterItShares) {
  FileRecord a = file_with("a.md", kHashA, 2);
  const auto front = std::make_shared<const nlohmann::json>(nlohmann::json{{"_chunk_id", "old"}, {"tags", "t"}});
  for (Chunk& chunk : a.chunks) chunk.front_matter = front;
  write(db_, {a});
  EXPECT_EQ(dump_query(db_, "SELECT metadata FROM documents ORDER BY id", 1),
            "{\"_chunk_id\":\"c0\",\"tags\":\"t\"}\n{\"_chunk_id\":\"c1\",\"tags\":\"t\"}\n");
}

TEST_F(WriteIndex, ABadVectorInALaterFileLeavesEverythingAsBefore) {
  write(db_, {file_with("a.md", kHashA, 2), file_with("b.md", kHashB, 1)}, {}, "first");
  const std::string before = dump_database(db_);

  struct Case {
    std::vector<float> third_vector;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "empty vector for a.md[2]"},
      {{1.0f, 2.0f, 3.0f}, "vector dim 3 != expected 384 for a.md[2]"},
      {std::vector<float>(385, 0.0f), "vector dim 385 != expected 384 for a.md[2]"},
  };
  for (const Case& c : cases) {
    FileRecord later = file_with("a.md", kHashC, 3);
    later.vectors[2] = c.third_vector;
    EXPECT_EQ(error_text([&] { write(db_, {file_with("c.md", kHashC, 2), later}, {"b.md"}, "second"); }), c.expected);
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(dump_database(db_), before);
  }
  Connection reader = open_read_only(dir_ / "index.db");
  EXPECT_EQ(dump_database(reader), before);
}

TEST_F(WriteIndex, ChecksChunkAndVectorCountsBeforeWriting) {
  write(db_, {file_with("a.md", kHashA, 1)});
  const std::string before = dump_database(db_);
  FileRecord bad = file_with("b.md", kHashB, 2);
  bad.vectors.pop_back();
  EXPECT_EQ(error_text([&] { write(db_, {file_with("c.md", kHashC, 1), bad}); }),
            "chunks (2) and vectors (1) length mismatch for b.md");
  EXPECT_EQ(dump_database(db_), before);
}

TEST_F(WriteIndex, RollsBackOnSqliteErrorsAndReturnsThemUnchanged) {
  write(db_, {file_with("a.md", kHashA, 1)});
  const std::string before = dump_database(db_);

  FileRecord twice = file_with("b.md", kHashB, 2);
  twice.chunks[1].chunk_index = 0;
  const std::string in_file = fmt::format("database {}: ", (dir_ / "index.db").string());
  EXPECT_EQ(error_text([&] { write(db_, {twice}); }),
            in_file + "UNIQUE constraint failed: documents.source_path, documents.chunk_index");
  EXPECT_EQ(dump_database(db_), before);

  // A failure at the very last statement of a file.
  db_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.source_path = 'c.md'"
      " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  const std::string with_trigger = dump_database(db_);
  EXPECT_EQ(error_text([&] { write(db_, {file_with("b.md", kHashB, 1), file_with("c.md", kHashC, 2)}, {"a.md"}); }),
            in_file + "refused by trigger");
  EXPECT_EQ(dump_database(db_), with_trigger);
}

TEST_F(WriteIndex, RaisesTheGenerationByOneFromWhatIsStored) {
  struct Case {
    std::string stored_sql;  // sets up meta 'generation'
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DELETE FROM meta WHERE key = 'generation'", "1"},
      {"REPLACE INTO meta VALUES ('generation', 'garbage')", "1"},
      {"REPLACE INTO meta VALUES ('generation', '7')", "8"},
      {"REPLACE INTO meta VALUES ('generation', '+7')", "8"},
      {"REPLACE INTO meta VALUES ('generation', '007')", "8"},
      {"REPLACE INTO meta VALUES ('generation', '-7')", "1"},
      {"REPLACE INTO meta VALUES ('generation', X'07')", "1"},
      {"REPLACE INTO meta VALUES ('generation', '18446744073709551614')", "18446744073709551615"},
      {"REPLACE INTO meta VALUES ('generation', '18446744073709551615')", "1"},
  };
  for (const Case& c : cases) {
    db_.exec(c.stored_sql);
    write(db_, {});
    EXPECT_EQ(meta_get(db_, "generation"), c.expected) << c.stored_sql;
  }
}

TEST_F(WriteIndex, AnEmptyCallRewritesTheMetaKeysAndKeepsInstructions) {
  write(db_, {file_with("a.md", kHashA, 1)}, {}, "keep me");
  db_.exec("UPDATE meta SET value = 'old' WHERE key IN ('model_id', 'dim', 'chunker_version', 'embedding_fingerprint')");
  write(db_, {});
  EXPECT_EQ(dump_query(db_, "SELECT key, value FROM meta ORDER BY key", 2),
            "chunker_version|4\ndim|384\n"
            "embedding_fingerprint|v1|onnx:BAAI/bge-small-en-v1.5|dim:384|pool:model-default|l2:true|query:bge-v1.5\n"
            "generation|2\ninstructions|keep me\nmodel_id|BAAI/bge-small-en-v1.5\nschema_version|1\n");
  EXPECT_EQ(chunk_rows(db_), "a.md|0|a.md chunk 0\n");
}

TEST_F(WriteIndex, ReplacesAChangedFilesRowsAndPrunesOthers) {
  write(db_, {file_with("a.md", kHashA, 2), file_with("b.md", kHashB, 1)});
  write(db_, {file_with("a.md", kHashC, 1)}, {"b.md", "never.md"});
  EXPECT_EQ(chunk_rows(db_), "a.md|0|a.md chunk 0\n");
  EXPECT_EQ(dump_query(db_, "SELECT COUNT(*) FROM embeddings", 1), "1\n");
  EXPECT_EQ(dump_query(db_, "SELECT source_path, content_hash FROM files", 2), "a.md|" + kHashC + "\n");
}

TEST_F(WriteIndex, APathBothPrunedAndWrittenEndsUpWritten) {
  write(db_, {file_with("a.md", kHashA, 1)});
  write(db_, {file_with("a.md", kHashB, 2)}, {"a.md"});
  EXPECT_EQ(chunk_rows(db_), "a.md|0|a.md chunk 0\na.md|1|a.md chunk 1\n");
  EXPECT_EQ(load_file_hashes(db_), (std::unordered_map<std::string, std::string>{{"a.md", kHashB}}));
}

TEST_F(WriteIndex, AFileWithoutChunksLosesItsRowsAndKeepsAFilesRow) {
  write(db_, {file_with("a.md", kHashA, 2)});
  write(db_, {file_with("a.md", kHashB, 0), file_with("new-empty.md", kHashC, 0)});
  EXPECT_EQ(count_chunks(db_), 0);
  EXPECT_EQ(dump_query(db_, "SELECT COUNT(*) FROM embeddings", 1), "0\n");
  EXPECT_EQ(load_file_hashes(db_),
            (std::unordered_map<std::string, std::string>{{"a.md", kHashB}, {"new-empty.md", kHashC}}));
}

// An adopted older file whose `files` table has no key on source_path: a
// call that writes no file never needs the upsert and still succeeds; one
// that does write a file fails with SQLite's error and changes nothing.
TEST(WriteIndexOnAnOlderFile, WritesWithoutFilesEvenWhenTheUpsertCannotCompile) {
  TempDir dir;
  {
    Connection raw(dir / "old.db", OpenFlags{.create = true});
    raw.exec(
        "CREATE TABLE documents (id INTEGER PRIMARY KEY, source_path TEXT, chunk_index INT, text TEXT,"
        " headings TEXT, metadata TEXT);"
        "CREATE TABLE embeddings (id INTEGER PRIMARY KEY, dim INT, vector BLOB);"
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE files (source_path TEXT, content_hash TEXT);"
        "INSERT INTO documents VALUES (1, 'old.md', 0, 'old', '[]', '{}');"
        "INSERT INTO files VALUES ('old.md', 'x');");
  }
  Connection db = open_for_index(dir / "old.db");
  write(db, {}, {"old.md"}, "kept");
  EXPECT_EQ(count_chunks(db), 0);
  EXPECT_TRUE(load_file_hashes(db).empty());
  EXPECT_EQ(meta_get(db, "instructions"), "kept");

  const std::string before = dump_database(db);
  EXPECT_EQ(error_text([&] { write(db, {file_with("a.md", kHashA, 1)}); }),
            fmt::format("database {}: ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint",
                        (dir / "old.db").string()));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(dump_database(db), before);
}

}  // namespace
}  // namespace quarnel::store
