#include "store/connection.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(error_text([&] { select.read_int64(0); }), "invalid column type TEXT at index 0 (a), expected INTEGER");
  EXPECT_FALSE(select.step());
}

TEST_F(ConnectionTest, ErrorsCarrySqlitesMessage) {
  EXPECT_EQ(error_text([&] { db_.prepare("SELECT nope FROM t"); }), "no such column: nope");
  EXPECT_EQ(error_text([&] { db_.exec("INSERT INTO t VALUES (1, NULL)"); }), "NOT NULL constraint failed: t.b");
  Statement insert = db_.prepare("INSERT INTO t VALUES (?1, ?1)");
  EXPECT_EQ(error_text([&] { insert.bind_int64(2, 1); }), "column index out of range");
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

}  // namespace
}  // namespace quarnel::store
