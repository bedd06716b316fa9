#include "store/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::dump_query;
using test::error_text;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.exec("CREATE TABLE t (a NOT NULL, b NOT NULL)"); }

  // `message` as an error of this connection, which names its file.
  std::string in_file(std::string_view message) const {
    return fmt::format("database {}: {}", (dir_ / "t.db").string(), message);
  }

  TempDir dir_;
  Connection db_{dir_ / "t.db", OpenFlags{.create = true}};
};

TEST_F(ConnectionTest, EmptyTextAndBlobAreValuesNotNull) {
  Statement insert = db_.prepare("INSERT INTO t VALUES (?1, ?2)");
  insert.bind_text(1, std::string_view());
  insert.bind_blob(2, {});
  insert.run();
  Statement select = db_.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.read_text(0), "");
  EXPECT_TRUE(select.read_blob(1).empty());
  EXPECT_EQ(error_text([&] { select.read_int64(0); }),
            in_file("invalid column type TEXT at index 0 (a), expected INTEGER"));
  EXPECT_FALSE(select.step());
}

TEST_F(ConnectionTest, ErrorsNameTheFileOverSqlitesMessage) {
  EXPECT_EQ(error_text([&] { db_.prepare("SELECT nope FROM t"); }), in_file("no such column: nope"));
  EXPECT_EQ(error_text([&] { db_.exec("INSERT INTO t VALUES (1, NULL)"); }),
            in_file("NOT NULL constraint failed: t.b"));
  Statement insert = db_.prepare("INSERT INTO t VALUES (?1, ?1)");
  EXPECT_EQ(error_text([&] { insert.bind_int64(2, 1); }), in_file("column index out of range"));
  // A moved connection and the statements it made before still name it.
  Connection moved = std::move(db_);
  EXPECT_EQ(error_text([&] { moved.prepare("SELECT nope FROM t"); }), in_file("no such column: nope"));
  EXPECT_EQ(error_text([&] { insert.bind_int64(2, 1); }), in_file("column index out of range"));
  db_ = std::move(moved);  // statements must not outlive their connection
}

TEST_F(ConnectionTest, ATransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(db_);
    db_.exec("INSERT INTO t VALUES (1, 1)");
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  {
    Transaction tx(db_);
    db_.exec("INSERT INTO t VALUES (2, 2)");
    tx.commit();
  }
  EXPECT_EQ(dump_query(db_, "SELECT a FROM t", 1), "2\n");
  EXPECT_EQ(db_.last_insert_rowid(), 1);
}

TEST(ConnectionOpen, AFifoFailsAtOnceInsteadOfBlocking) {
  // As if the path had been swapped for a FIFO after the caller checked it.
  TempDir dir;
  const auto fifo = dir / "swapped.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const OpenFlags& flags : {OpenFlags{.read_only = true}, OpenFlags{.create = true}, OpenFlags{}}) {
    auto opened = std::async(std::launch::async, [&] {
      return error_text([&] {
        Connection db(fifo, flags);
        db.prepare("SELECT 1 FROM sqlite_master").run();
      });
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the blocked open so that the test can end.
      close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
      FAIL() << "open blocked on a FIFO";
    }
    EXPECT_EQ(opened.get(), "unable to open database file") << flags.read_only << flags.create;
  }
}

TEST(ConnectionOpen, ImmutableOpensAnyFileNameAndReadsWithoutCompanionFiles) {
  TempDir dir;
  const auto path = dir / "a b?c#d%e.db";
  {
    Connection db(path, OpenFlags{.create = true});
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (7)");
  }
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  Connection db(path, OpenFlags{.read_only = true, .immutable = true});
  EXPECT_EQ(dump_query(db, "SELECT a FROM t", 1), "7\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
  EXPECT_EQ(error_text([&] { db.exec("INSERT INTO t VALUES (8)"); }),
            fmt::format("database {}: attempt to write a readonly database", path.string()));
}

// What another connection does while the writer checkpoints.
enum class Reader { kNone, kIdle, kReadingTheNewest, kReadingAnOlderSnapshot };

TEST(Checkpoint, TheFileAloneHoldsEveryCommitUnlessAReaderKeepsAnOlderSnapshot) {
  struct Case {
    Reader reader;
    bool complete;
    bool log_emptied;
  };
  const Case cases[] = {
      {Reader::kNone, true, true},
      {Reader::kIdle, true, true},
      // Every frame is copied, but the log cannot be reset under the reader.
      {Reader::kReadingTheNewest, true, false},
      {Reader::kReadingAnOlderSnapshot, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reader));
    TempDir dir;
    const auto path = dir / "w.db";
    const std::string wal = path.string() + "-wal";
    Connection writer(path, OpenFlags{.create = true});
    writer.set_busy_timeout(100);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES ('old')");
    ASSERT_TRUE(writer.checkpoint());

    std::optional<Connection> reader;
    if (c.reader != Reader::kNone) {
      reader.emplace(path, OpenFlags{.read_only = true});
      reader->exec("SELECT v FROM t");
    }
    if (c.reader == Reader::kReadingAnOlderSnapshot) reader->exec("BEGIN; SELECT v FROM t");
    writer.exec("UPDATE t SET v = 'new'");
    if (c.reader == Reader::kReadingTheNewest) reader->exec("BEGIN; SELECT v FROM t");

    EXPECT_EQ(writer.checkpoint(), c.complete);
    EXPECT_EQ(std::filesystem::file_size(wal) == 0, c.log_emptied);
    {
      Connection alone(path, OpenFlags{.read_only = true, .immutable = true});
      EXPECT_EQ(dump_query(alone, "SELECT v FROM t", 1), c.complete ? "new\n" : "old\n");
    }

    // Once the read has ended, the next checkpoint finishes the job.
    if (reader && reader->in_transaction()) reader->exec("COMMIT");
    EXPECT_TRUE(writer.checkpoint());
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  }
}

TEST(Checkpoint, AFileWithoutALogIsAlwaysWhole) {
  TempDir dir;
  Connection db(dir / "j.db", OpenFlags{.create = true});
  db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1)");
  EXPECT_TRUE(db.checkpoint());
  EXPECT_FALSE(std::filesystem::exists(dir / "j.db-wal"));
}

TEST(WorkLimit, StopsAStatementThatNeverEndsAndTheNextOneRunsAgain) {
  TempDir dir;
  Connection db(dir / "v.db", OpenFlags{.create = true});
  db.exec(
      "CREATE TABLE t (a); INSERT INTO t VALUES (1);"
      "CREATE VIEW endless AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n FROM r) SELECT n FROM r");
  const std::string size = std::to_string(std::filesystem::file_size(dir / "v.db"));
  const std::string expected = fmt::format(
      "database {}: database query stopped after 50010000 steps, more than a database of {} bytes needs; the "
      "file may be damaged",
      (dir / "v.db").string(), size);
  // A statement that yields nothing, one that yields rows forever, and a batch.
  EXPECT_EQ(error_text([&] { db.prepare("SELECT count(*) FROM endless").run(); }), expected);
  EXPECT_EQ(error_text([&] { db.prepare("SELECT n FROM endless").run(); }), expected);
  EXPECT_EQ(error_text([&] { db.exec("SELECT 1; SELECT max(n) FROM endless"); }), expected);
  EXPECT_EQ(dump_query(db, "SELECT a FROM t", 1), "1\n");
}

}  // namespace
}  // namespace quarnel::store
