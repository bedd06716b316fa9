// The incremental index run, end to end: the built binary on a fresh tree,
// database and model cache per test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "store/compat.hpp"
#include "store/rows.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

class IndexRun : public ::testing::Test {
 protected:
  IndexRun() : options_(with_test_model(dir_.path())) {
    write_file(dir_ / "docs/a.md", "# Alpha\nApples and pears.\n");
    write_file(dir_ / "docs/b.md", "# Beta\nBananas.\n\n## Ripe\nYellow ones.\n");
  }

  RunResult index(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"index", "--input", "docs", "--db", "q.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_quarnel(args, options_);
  }

  // Rows of `sql` in the database `db` below the test directory. With
  // `file_alone`, SQLite reads the file as a copy of it alone would hold
  // it: neither "-wal" nor "-shm" is looked at.
  std::string query(const std::string& sql, const std::string& db_name = "q.db", bool file_alone = false) {
    const fs::path path = dir_ / db_name;
    const std::string name = file_alone ? "file:" + path.string() + "?immutable=1" : path.string();
    const int flags = file_alone ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(name.c_str(), &db, flags, nullptr), SQLITE_OK);
    std::string out;
    auto collect = [](void* acc, int n, char** values, char**) {
      auto* s = static_cast<std::string*>(acc);
      for (int i = 0; i < n; ++i) *s += fmt::format("{}{}", i ? "|" : "", values[i] ? values[i] : "NULL");
      *s += "\n";
      return 0;
    };
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  RunOptions options_;
};

constexpr const char* kUpsertHint = "  upsert only; pass --sync to prune paths missing from input\n";

TEST_F(IndexRun, EmbedsEverythingOnceThenSkipsWithoutLoadingTheModel) {
  const RunResult first = index();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n"
            "wrote 3 chunks across 2 files (a.md, b.md) [BAAI/bge-small-en-v1.5/384d]\n");
  EXPECT_EQ(first.err, std::string("  embed 2 file(s): a.md, b.md\n") + kUpsertHint +
                           "  embedding a.md 1-1/1\n"
                           "  embedding b.md 1-2/2\n");
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'"), "1\n");

  // Any model load would fail now: the cache lies below a regular file.
  write_file(dir_ / "blocker", "x");
  options_.env["QUARNEL_MODEL_CACHE"] = (dir_ / "blocker" / "cache").string();
  const RunResult second = index();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n"
            "nothing to do; 3 chunks across 2 files (a.md, b.md) [BAAI/bge-small-en-v1.5/384d]\n");
  EXPECT_EQ(second.err, std::string("  skip 2 unchanged\n") + kUpsertHint);
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'"), "1\n");
}

TEST_F(IndexRun, ReembedsOnlyTheEditedFileAndEverythingWithFull) {
  ASSERT_EQ(index().status, 0);
  write_file(dir_ / "docs/a.md", "# Alpha\nApples, pears and plums.\n");
  const RunResult edited = index();
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out.substr(0, edited.out.find('\n')), "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)");
  EXPECT_EQ(edited.err, std::string("  skip 1 unchanged\n  embed 1 file(s): a.md\n") + kUpsertHint +
                            "  embedding a.md 1-1/1\n");
  EXPECT_EQ(query("SELECT source_path, chunk_index FROM documents ORDER BY id"), "b.md|0\nb.md|1\na.md|0\n");

  const RunResult full = index({"--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out.substr(0, full.out.find('\n')),
            "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5) [--full]");
  EXPECT_NE(full.err.find("  embed 2 file(s): a.md, b.md\n"), std::string::npos);
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'"), "3\n");
}

TEST_F(IndexRun, PrunesRemovedFilesOnlyWithSync) {
  ASSERT_EQ(index().status, 0);
  fs::remove(dir_ / "docs/b.md");
  const RunResult upsert = index();
  ASSERT_EQ(upsert.status, 0) << upsert.err;
  EXPECT_EQ(upsert.err, std::string("  skip 1 unchanged\n") + kUpsertHint);
  EXPECT_EQ(query("SELECT count(*) FROM documents"), "3\n");

  const RunResult sync = index({"--sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.err, "  skip 1 unchanged\n  prune 1 removed: b.md\n");
  EXPECT_EQ(sync.out,
            "indexing 1 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n"
            "wrote 1 chunks across 1 files (a.md) [BAAI/bge-small-en-v1.5/384d]\n");
  EXPECT_EQ(query("SELECT source_path FROM files"), "a.md\n");
}

TEST_F(IndexRun, AnotherModelsDatabaseNeedsSyncThenReembedsAndPrunes) {
  ASSERT_EQ(index().status, 0);
  query("UPDATE meta SET value = 'other/model' WHERE key = 'model_id'");
  fs::remove(dir_ / "docs/b.md");

  const RunResult refused = index();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: the database requires a full model/chunker migration; re-index the complete corpus with --sync\n");

  const RunResult migrated = index({"--sync"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.out.substr(0, migrated.out.find('\n')),
            "indexing 1 files from docs -> q.db (BAAI/bge-small-en-v1.5) [full re-embed: model or chunker changed]");
  EXPECT_EQ(migrated.err, "  embed 1 file(s): a.md\n  prune 1 removed: b.md\n  embedding a.md 1-1/1\n");
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'model_id'"), "BAAI/bge-small-en-v1.5\n");
}

TEST_F(IndexRun, StoresInstructionsEvenWhenNothingChanged) {
  ASSERT_EQ(index().status, 0);
  const RunResult stored = index({"--instructions", "Use for fruit questions."});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.err, std::string("  skip 2 unchanged\n") + kUpsertHint +
                            "MCP instructions (24 chars): Use for fruit questions.\n");
  EXPECT_EQ(stored.out.substr(stored.out.find('\n') + 1, 6), "wrote ");
  EXPECT_EQ(query("SELECT value FROM meta WHERE key IN ('generation', 'instructions') ORDER BY key"),
            "2\nUse for fruit questions.\n");

  // A later run keeps the text and shows its first 80 characters.
  const std::string long_text(90, 'x');
  write_file(dir_ / "instr.txt", "\n  " + long_text + " \n");
  const RunResult from_file = index({"--instructions-file", "instr.txt"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_NE(from_file.err.find("MCP instructions (90 chars): " + std::string(80, 'x') + "\n"), std::string::npos);
}

TEST_F(IndexRun, RefusesBadInstructions) {
  write_file(dir_ / "blank.txt", " \n\t\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--instructions-file", "blank.txt"}, "Error: instructions text is empty\n"},
      {{"--instructions", ""}, "Error: instructions text is empty\n"},
      {{"--instructions", "a", "--instructions-file", "blank.txt"},
       "Error: pass only one of --instructions or --instructions-file\n"},
      {{"--instructions-file", "missing.txt"},
       "Error: read instructions file missing.txt\n\nCaused by:\n    No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = index(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "q.db"));
  }
  // Blanks typed on the command line are kept as they are.
  const RunResult blanks = index({"--instructions", "  "});
  ASSERT_EQ(blanks.status, 0) << blanks.err;
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'instructions'"), "  \n");
}

TEST_F(IndexRun, EmbedsInBatchesThatNeverSpanFiles) {
  std::string many;
  for (int i = 1; i <= 40; ++i) many += fmt::format("# Part {}\nBody {}.\n\n", i, i);
  write_file(dir_ / "docs/many.md", many);
  const RunResult r = index({"--batch", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  embedding a.md 1-1/1\n"
                       "  embedding b.md 1-2/2\n"
                       "  embedding many.md 1-16/40\n"
                       "  embedding many.md 17-32/40\n"
                       "  embedding many.md 33-40/40\n"),
            std::string::npos)
      << r.err;
  write_file(dir_ / "docs/b.md", "# Beta\nGreen bananas.\n\n## Ripe\nYellow ones.\n");
  const RunResult one = index({"--batch", "0"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("  embedding b.md 1-1/2\n  embedding b.md 2-2/2\n"), std::string::npos) << one.err;
}

TEST_F(IndexRun, AFailureWhileEmbeddingLeavesTheDatabaseAsItWas) {
  ASSERT_EQ(index().status, 0);
  const std::string before = query("SELECT id, source_path, text FROM documents ORDER BY id") +
                             query("SELECT key, value FROM meta ORDER BY key");
  write_file(dir_ / "docs/a.md", "# Alpha\nChanged.\n");
  // Damage the cached model file.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "model-cache")) {
    if (entry.path().filename() == "model.onnx") write_file(entry.path(), "not a model");
  }
  const RunResult r = index();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: load embedding model (BAAI/bge-small-en-v1.5)\n"), std::string::npos) << r.err;
  EXPECT_EQ(query("SELECT id, source_path, text FROM documents ORDER BY id") +
                query("SELECT key, value FROM meta ORDER BY key"),
            before);
}

TEST_F(IndexRun, TwoFilesThatBecomeOnePathAreRefusedBeforeTheDatabaseOrTheModel) {
  write_file(dir_ / "docs/sub/c\xff.md", "# Gamma\nGrapes.\n");
  write_file(dir_ / "docs/sub/c\xfe.md", "# Gamma\nGuavas.\n");
  // Reaching the model would fail otherwise: the cache lies below a regular file.
  write_file(dir_ / "blocker", "x");
  options_.env["QUARNEL_MODEL_CACHE"] = (dir_ / "blocker" / "cache").string();
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--dry-run"}}) {
    const RunResult r = index(extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: docs/sub/c\\xfe.md and docs/sub/c\\xff.md both have the source path sub/c\uFFFD.md; rename one "
              "of them\n");
    EXPECT_FALSE(fs::exists(dir_ / "q.db"));
  }
}

// Front matter once ended the whole run (escapes written as bytes that are
// not UTF-8) or never let it end (a stray comma); the run must store what
// converts and index the rest as text.
TEST_F(IndexRun, StoresEscapedFrontMatterAsUtf8AndIndexesUnusableFrontMatterAsText) {
  write_file(dir_ / "docs/c.md", "\xEF\xBB\xBF---\ntitle: \"x\\_y\\Nz\"\n---\n# Gamma\nGrapes.\n");
  write_file(dir_ / "docs/d.md", "---\n,title: typo\n---\n# Delta\nDates.\n");
  const RunResult run = index();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(query("SELECT json_extract(metadata, '$.title'), json_extract(metadata, '$._start_line') "
                  "FROM documents WHERE source_path = 'c.md'"),
            "x\u00A0y\u0085z|4\n");
  EXPECT_EQ(query("SELECT headings, json_extract(metadata, '$._start_line') FROM documents "
                  "WHERE source_path = 'd.md' ORDER BY chunk_index"),
            "[]|1\n[\"Delta\"]|4\n");
}

constexpr const char* kNotWhole =
    "  q.db does not hold the whole index yet (readers still use q.db-wal); ship q.db-wal with it, or re-run index "
    "once they have closed q.db\n";

// A server keeps its read-only connection open between calls; SQLite then
// never copies the log into the file when the run's connection closes.
TEST_F(IndexRun, LeavesTheWholeIndexInTheDatabaseFileWhileAReaderHoldsItOpen) {
  ASSERT_EQ(index().status, 0);
  store::Connection reader = store::open_read_only(dir_ / "q.db");
  ASSERT_EQ(store::count_chunks(reader), 3);

  write_file(dir_ / "docs/a.md", "# Alpha\nApples, pears and plums.\n");
  write_file(dir_ / "docs/c.md", "# Gamma\nGrapes.\n");
  const RunResult r = index();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, std::string("  skip 1 unchanged\n  embed 2 file(s): a.md, c.md\n") + kUpsertHint +
                       "  embedding a.md 1-1/1\n"
                       "  embedding c.md 1-1/1\n");
  EXPECT_EQ(fs::file_size(dir_ / "q.db-wal"), 0u);

  fs::create_directory(dir_ / "ship");
  fs::copy_file(dir_ / "q.db", dir_ / "ship/q.db");
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'", "ship/q.db", true), "2\n");
  EXPECT_EQ(query("SELECT text FROM documents WHERE source_path = 'a.md'", "ship/q.db", true),
            "Alpha\n\nApples, pears and plums.\n");
  EXPECT_EQ(run_quarnel({"status", "--db", "ship/q.db"}, options_).out,
            "4 chunks across 3 files (a.md, b.md, c.md) [BAAI/bge-small-en-v1.5/384d]\n");
  // The reader goes on, and sees the new index.
  EXPECT_EQ(store::count_chunks(reader), 4);
}

TEST_F(IndexRun, SaysSoWhenAReaderOnAnOlderSnapshotKeepsTheRunInTheLog) {
  ASSERT_EQ(index().status, 0);
  std::optional<store::Connection> reader = store::open_read_only(dir_ / "q.db");
  reader->exec("BEGIN; SELECT count(*) FROM documents");

  write_file(dir_ / "docs/a.md", "# Alpha\nApples, pears and plums.\n");
  options_.timeout = std::chrono::seconds(60);  // the wait for the reader must end by itself
  const RunResult r = index();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n"
            "wrote 3 chunks across 2 files (a.md, b.md) [BAAI/bge-small-en-v1.5/384d]\n");
  EXPECT_EQ(r.err, std::string("  skip 1 unchanged\n  embed 1 file(s): a.md\n") + kUpsertHint +
                       "  embedding a.md 1-1/1\n" + kNotWhole);
  // Committed, and read through the log; the file alone still holds the old index.
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'", "q.db", true), "1\n");
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'"), "2\n");
  EXPECT_EQ(query("SELECT text FROM documents WHERE source_path = 'a.md'"), "Alpha\n\nApples, pears and plums.\n");

  // What the line advises: with the readers gone, a run with nothing to do
  // leaves the whole index in the file.
  reader.reset();
  const RunResult again = index();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, std::string("  skip 2 unchanged\n") + kUpsertHint);
  EXPECT_EQ(query("SELECT value FROM meta WHERE key = 'generation'", "q.db", true), "2\n");
}

}  // namespace
}  // namespace quarnel::test
