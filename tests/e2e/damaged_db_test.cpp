// Every command that opens a database, given one that is not what `index`
// writes: each ends at once with a clear error, none hangs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

// The command lines that open `--db`, without it.
const std::vector<std::vector<std::string>>& reader_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"status", "--json"},      {"validate"},
      {"search", "apples"}, {"get", "--path", "a.md"}, {"eval", "--cases", "cases.json"},
      {"serve"},
  };
  return commands;
}

// Picks the vector row of the first chunk, as the end of an UPDATE.
const std::string kFirstVector = " WHERE id = (SELECT MIN(id) FROM embeddings)";

// The error report of `message` over `causes`.
std::string report(std::string_view message, const std::vector<std::string>& causes) {
  std::string out = fmt::format("Error: {}\n", message);
  if (!causes.empty()) out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += causes.size() == 1 ? fmt::format("    {}\n", causes[i]) : fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

std::string in_file(const fs::path& db) { return fmt::format("database {}", db.string()); }

void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

class DamagedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    options_.timeout = std::chrono::seconds(30);
    write_file(dir_ / "cases.json", R"([{"query": "apples", "relevant": ["a.md#0"]}])");
    write_file(dir_ / "docs/a.md", "# Alpha\nApples and pears.\n");
  }

  RunResult quarnel(std::vector<std::string> args, const std::string& db) {
    args.insert(args.end(), {"--db", db});
    return run_quarnel(args, options_);
  }

  // An index of five files, all but the first given by name.
  fs::path intact_index(const std::string& name) {
    std::vector<store::Chunk> chunks;
    for (const char* path : {"a.md", "b.md", "c.md", "d.md", "e.md"}) {
      chunks.push_back(make_chunk(path, 0, {}, "Apples and pears.", path));
    }
    write_test_index(dir_ / name, chunks);
    return dir_ / name;
  }

  // The index run of 40 chunks into small/kb.db under `wrapper`, a command
  // that bounds what the run may write and then runs the words after it.
  // nullopt when this machine does not allow the bound.
  std::optional<RunResult> bounded_index(const std::vector<std::string>& wrapper) {
    std::string big;
    for (int i = 0; i < 40; ++i) big += fmt::format("# Part {}\nApples and pears, number {}.\n", i, i);
    write_file(dir_ / "docs/big.md", big);
    fs::create_directory(dir_ / "small");
    auto run_under = [&](std::vector<std::string> command) {
      command.insert(command.begin(), wrapper.begin() + 1, wrapper.end());
      return run(wrapper[0], command, options_);
    };
    if (run_under({"/bin/true"}).status != 0) return std::nullopt;
    return run_under({QUARNEL_BINARY, "index", "--input", "docs", "--db", "small/kb.db"});
  }

  TempDir dir_;
  RunOptions options_;
};

TEST_F(DamagedDb, APathThatIsNotARegularFileIsRefusedBeforeItIsOpened) {
  ASSERT_EQ(mkfifo((dir_ / "pipe.db").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "pipe.db", dir_ / "link.db");
  fs::create_directory(dir_ / "dir.db");
  struct Case {
    std::string db;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"pipe.db", "FIFO"}, {"link.db", "FIFO"}, {"dir.db", "directory"}, {"/dev/null", "character device"}};
  for (const Case& c : cases) {
    const std::string cause = fmt::format("not a regular file ({})", c.kind);
    for (const auto& command : reader_commands()) {
      const RunResult r = quarnel(command, c.db);
      EXPECT_EQ(r.status, 1) << c.db << " " << command[0];
      EXPECT_EQ(r.err, report(fmt::format("open {} read-only", c.db), {cause})) << command[0];
      EXPECT_EQ(r.out, "");
    }
    const RunResult r = quarnel({"index", "--input", "docs"}, c.db);
    EXPECT_EQ(r.status, 1) << c.db;
    EXPECT_EQ(r.err, report(fmt::format("open {}", c.db), {cause}));
  }
}

TEST_F(DamagedDb, ATableReplacedByAnEndlessViewIsRefusedByEveryCommand) {
  const std::string endless = " AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n FROM r) ";
  struct Case {
    std::string table;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"meta", "ALTER TABLE meta RENAME TO m; CREATE VIEW meta" + endless + "SELECT 'k' AS key, 'v' AS value FROM r"},
      {"documents",
       "ALTER TABLE documents RENAME TO d; CREATE VIEW documents" + endless +
           "SELECT n AS id, 'a.md' AS source_path, n AS chunk_index, 'x' AS text, '[]' AS headings, "
           "'{}' AS metadata FROM r"},
  };
  for (const Case& c : cases) {
    const fs::path db = intact_index(c.table + ".db");
    exec_sql(db, c.sql);
    const std::string expected =
        fmt::format("Error: database {} is a view, not a table; move it aside and re-run index\n", c.table);
    for (const auto& command : reader_commands()) {
      const RunResult r = quarnel(command, db.string());
      EXPECT_EQ(r.status, 1) << c.table << " " << command[0];
      EXPECT_EQ(r.err, expected) << command[0];
    }
    const RunResult r = quarnel({"index", "--input", "docs"}, db.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
  }
}

TEST_F(DamagedDb, AColumnMissingOrOfAnotherTypeIsAClearErrorAndTheIndexRunChangesNothing) {
  struct Case {
    std::string name;
    std::string sql;
    std::string load_error;
    std::string write_error;
  };
  const std::vector<Case> cases = {
      {"missing", "ALTER TABLE documents DROP COLUMN headings", "no such column: d.headings",
       "table documents has no column named headings"},
      {"retyped",
       "CREATE TABLE d2 (id INTEGER PRIMARY KEY, source_path TEXT NOT NULL, chunk_index TEXT NOT NULL, "
       "text TEXT NOT NULL, headings TEXT NOT NULL, metadata TEXT NOT NULL, UNIQUE(source_path, chunk_index));"
       "INSERT INTO d2 SELECT id, source_path, 'zero', text, headings, metadata FROM documents;"
       "DROP TABLE documents; ALTER TABLE d2 RENAME TO documents",
       "invalid column type TEXT at index 2 (chunk_index), expected INTEGER", ""},
  };
  for (const Case& c : cases) {
    const fs::path db = intact_index(c.name + ".db");
    exec_sql(db, c.sql);
    for (const auto& command : std::vector<std::vector<std::string>>{{"search", "apples"}, {"get", "--path", "a.md"}}) {
      const RunResult r = quarnel(command, db.string());
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, report("load documents", {in_file(db), c.load_error})) << c.name << " " << command[0];
    }
    if (c.write_error.empty()) continue;  // the index run stores such a column as text
    const std::string before = read_file(db);
    const RunResult r = quarnel({"index", "--input", "docs", "--full"}, db.string());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.write_error), std::string::npos) << r.err;
    EXPECT_EQ(read_file(db), before) << c.name;
  }
}

TEST_F(DamagedDb, ValidateRefusesEveryRowThatTheReadersRefuseWithTheirError) {
  struct Case {
    std::string name;
    std::string sql;
    std::string cause;  // of "load documents"
    bool by_sqlite = false;  // SQLite's own error, which names the file first
  };
  const std::vector<Case> cases = {
      {"one-byte", "UPDATE embeddings SET vector = X'00'" + kFirstVector, "blob length 1 != dim*4 (1536)"},
      {"short", "UPDATE embeddings SET vector = zeroblob(1532)" + kFirstVector, "blob length 1532 != dim*4 (1536)"},
      {"dim", "UPDATE embeddings SET dim = 383" + kFirstVector, "blob length 1536 != dim*4 (1532)"},
      {"negative-dim", "UPDATE embeddings SET dim = -1" + kFirstVector, "dim -1 out of range at index 6"},
      {"text-vector", "UPDATE embeddings SET vector = 'v'" + kFirstVector,
       "invalid column type TEXT at index 7 (vector), expected BLOB", true},
      {"integer-vector", "UPDATE embeddings SET vector = 7" + kFirstVector,
       "invalid column type INTEGER at index 7 (vector), expected BLOB", true},
      {"text-dim", "UPDATE embeddings SET dim = 'x'" + kFirstVector,
       "invalid column type TEXT at index 6 (dim), expected INTEGER", true},
      {"negative-index", "UPDATE documents SET chunk_index = -1 WHERE source_path = 'c.md'",
       "chunk_index -1 out of range at index 2"},
      {"blob-text", "UPDATE documents SET text = X'41' WHERE source_path = 'e.md'",
       "invalid column type BLOB at index 3 (text), expected TEXT", true},
      {"blob-headings", "UPDATE documents SET headings = X'5b5d' WHERE source_path = 'b.md'",
       "invalid column type BLOB at index 4 (headings), expected TEXT", true},
      {"blob-metadata", "UPDATE documents SET metadata = X'7b7d' WHERE source_path = 'd.md'",
       "invalid column type BLOB at index 5 (metadata), expected TEXT", true},
      {"dropped-column", "ALTER TABLE documents DROP COLUMN metadata", "no such column: d.metadata", true},
  };
  for (const Case& c : cases) {
    const fs::path db = intact_index(c.name + ".db");
    exec_sql(db, c.sql);
    const RunResult search = quarnel({"search", "apples"}, db.string());
    EXPECT_EQ(search.status, 1) << c.name;
    EXPECT_EQ(search.err, report("load documents", c.by_sqlite ? std::vector<std::string>{in_file(db), c.cause}
                                                            : std::vector<std::string>{c.cause})) << c.name;
    const RunResult validate = quarnel({"validate"}, db.string());
    EXPECT_EQ(validate.status, 1) << c.name;
    EXPECT_EQ(validate.err, search.err) << c.name;
    EXPECT_EQ(validate.out, "") << c.name;
  }
}

TEST_F(DamagedDb, ValidateStaysOkForRowsThatTheReadersLoad) {
  // Column texts that are not the JSON they should be load as empty, and a
  // vector that matches its own dim loads as it is.
  const std::vector<std::string> cases = {
      "UPDATE documents SET headings = '[\"A\", 1'",
      "UPDATE documents SET metadata = '[1,2]'",
      "UPDATE embeddings SET dim = 2, vector = zeroblob(8)" + kFirstVector,
      // A NaN among zeros.
      "UPDATE embeddings SET vector = X'0000C07F" + std::string(1532 * 2, '0') + "'" + kFirstVector,
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path db = intact_index(fmt::format("loads-{}.db", i));
    exec_sql(db, cases[i]);
    EXPECT_EQ(quarnel({"search", "apples"}, db.string()).status, 0) << cases[i];
    const RunResult validate = quarnel({"validate"}, db.string());
    EXPECT_EQ(validate.err, "") << cases[i];
    EXPECT_EQ(validate.status, 0) << cases[i];
    EXPECT_TRUE(validate.out.starts_with("ok: 5 chunks across 5 files (a.md, b.md")) << validate.out;
  }
}

TEST_F(DamagedDb, AValueThatIsNotTextWhereTextIsReadIsAnError) {
  // Untyped columns keep every storage class as it is given.
  const std::string untyped =
      "CREATE TABLE d2 (id INTEGER PRIMARY KEY, source_path, chunk_index INTEGER, text, headings, metadata);"
      "INSERT INTO d2 SELECT * FROM documents; DROP TABLE documents; ALTER TABLE d2 RENAME TO documents;";
  struct Case {
    std::string value;  // an SQL literal
    std::string type;
  };
  // Each sorts after the five text paths, past those that the summary shows.
  const std::vector<Case> cases = {{"X'7a2e6d64'", "BLOB"}, {"NULL", "NULL"}, {"7", "INTEGER"}, {"1.5", "REAL"}};
  for (const Case& c : cases) {
    const fs::path db = intact_index(c.type + ".db");
    exec_sql(db, untyped + fmt::format("INSERT INTO documents VALUES (100, {}, 0, 'z', '[]', '{{}}');"
                                       "INSERT INTO embeddings VALUES (100, 384, zeroblob(1536));",
                                       c.value));
    const std::string error = fmt::format("invalid column type {} at index {{}} (source_path), expected TEXT", c.type);
    for (const auto& command : std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"validate"}}) {
      const RunResult r = quarnel(command, db.string());
      EXPECT_EQ(r.status, 1) << c.type << " " << command.back();
      EXPECT_EQ(r.err, report(in_file(db), {fmt::format(fmt::runtime(error), 0)})) << c.type << " " << command.back();
      EXPECT_EQ(r.out, "");
    }
    const RunResult search = quarnel({"search", "apples"}, db.string());
    EXPECT_EQ(search.status, 1);
    EXPECT_EQ(search.err, report("load documents", {in_file(db), fmt::format(fmt::runtime(error), 1)})) << c.type;
  }

  const fs::path db = intact_index("meta.db");
  exec_sql(db, "UPDATE meta SET value = X'00' WHERE key = 'model_id'");
  for (const auto& command : std::vector<std::vector<std::string>>{{"status", "--json"}, {"validate"}}) {
    const RunResult r = quarnel(command, db.string());
    EXPECT_EQ(r.status, 1) << command.back();
    EXPECT_EQ(r.err, report(in_file(db), {"invalid column type BLOB at index 0 (value), expected TEXT"}))
        << command.back();
  }
}

TEST_F(DamagedDb, EveryCommandNamesTheFileOverSqlitesOwnMessage) {
  std::vector<std::vector<std::string>> commands = reader_commands();
  commands.push_back({"index", "--input", "docs"});
  const fs::path garbage = dir_ / "garbage.db";
  write_file(garbage, std::string(4096, 'x'));
  const fs::path malformed = intact_index("malformed.db");
  {
    std::string bytes = read_file(malformed);
    bytes.replace(100, 100, 100, '\xff');  // the schema table's page header and cells
    write_file(malformed, bytes);
  }
  struct Case {
    fs::path db;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{{garbage, "file is not a database"},
                                          {malformed, "database disk image is malformed"}}) {
    for (const auto& command : commands) {
      const RunResult r = quarnel(command, c.db.string());
      EXPECT_EQ(r.status, 1) << c.db << " " << command[0];
      EXPECT_EQ(r.err, report(in_file(c.db), {c.cause})) << command[0];
      EXPECT_EQ(r.out, "") << command[0];
    }
  }

  // Another connection holds the file exclusively; each command waits out
  // its busy timeout first, so only a few are run.
  const fs::path locked = intact_index("locked.db");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(locked.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& command : std::vector<std::vector<std::string>>{{"status"}, {"index", "--input", "docs"}}) {
    const RunResult r = quarnel(command, locked.string());
    EXPECT_EQ(r.status, 1) << command[0];
    EXPECT_EQ(r.err, report(in_file(locked), {"database is locked"})) << command[0];
  }
  sqlite3_close(holder);
}

TEST_F(DamagedDb, AFullDiskNamesTheFile) {
  // A file system of 96 KiB, mounted in a mount namespace of the run's own.
  const auto r = bounded_index(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=96k none small && exec \"$@\"", "sh"});
  if (!r) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(r->status, 1);
  EXPECT_TRUE(r->err.ends_with(report("database small/kb.db", {"database or disk is full"}))) << r->err;
}

TEST_F(DamagedDb, AWriteTheSystemRefusesNamesTheFile) {
  // No file may grow past 60000 bytes (EFBIG; SIGXFSZ ignored).
  const auto r =
      bounded_index({"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=60000 \"$@\"", "sh"});
  if (!r) GTEST_SKIP() << "prlimit is missing";
  EXPECT_EQ(r->status, 1);
  EXPECT_TRUE(r->err.ends_with(report("database small/kb.db", {"disk I/O error"}))) << r->err;
}

}  // namespace
}  // namespace quarnel::test
