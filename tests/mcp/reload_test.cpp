#include "mcp/reload.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "mcp/server_fixture.hpp"
#include "mcp/tools.hpp"
#include "store/meta.hpp"

namespace quarnel::mcp {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_test_index(db_, one_chunk("old"), std::string("Old instructions."));
    server_ = open_server(db_);
  }

  static std::vector<store::Chunk> one_chunk(const std::string& word) {
    return {test::make_chunk("a.md", 0, {}, word + " text", word)};
  }

  // The stderr output of one reload check.
  std::string check() {
    CaptureStderr();
    reload_if_changed(*server_);
    return GetCapturedStderr();
  }

  std::string fetch(const char* id) { return tool_get_chunk_by_id({id}, *server_); }

  std::string reloaded() const { return "quarnel: reloaded index from " + db_.string() + "\n"; }

  test::TempDir dir_;
  const std::filesystem::path db_ = dir_ / "q.db";
  std::unique_ptr<McpServer> server_;
};

TEST_F(Reload, AnIndexRunIsSeenByTheNextCall) {
  EXPECT_EQ(check(), "");
  test::write_test_index(db_, one_chunk("new"), std::string("New instructions."), std::vector<std::string>{"a.md"});
  EXPECT_EQ(check(), reloaded());
  EXPECT_EQ(fetch("new"), "Citation: a.md#0\nChunk ID: new\n---\nnew text\n");
  EXPECT_EQ(fetch("old"), "error: no chunk with id old");
  EXPECT_EQ(server_info(*server_).instructions, "New instructions.");
  EXPECT_EQ(tool_list_documents({}, *server_), "Showing 1 document chunks:\n- a.md#0 [(root)] new text\n");
  EXPECT_EQ(check(), "");
}

TEST_F(Reload, ATouchDoesNotReloadButACopyReloadsOnce) {
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, db_.c_str(), times, 0), 0);
  EXPECT_EQ(check(), "");
  std::filesystem::copy_file(db_, dir_ / "copy.db");
  std::filesystem::rename(dir_ / "copy.db", db_);
  EXPECT_EQ(check(), reloaded());
  EXPECT_EQ(check(), "");
}

TEST_F(Reload, ADeletedFileKeepsTheServerAnsweringFromMemory) {
  std::filesystem::remove(db_);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(fetch("old"), "Citation: a.md#0\nChunk ID: old\n---\nold text\n");
  EXPECT_EQ(tool_list_documents({}, *server_), "Showing 1 document chunks:\n- a.md#0 [(root)] old text\n");
}

TEST_F(Reload, AFileOfAnotherModelIsNeverSwappedIn) {
  const auto other = dir_ / "other.db";
  test::write_test_index(other, one_chunk("new"));
  {
    store::Connection rw = store::open_for_index(other);
    store::meta_set(rw, "model_id", "someone/else");
  }
  std::filesystem::rename(other, db_);
  EXPECT_EQ(check(), "");
  EXPECT_EQ(check(), "");  // tried again, still refused
  EXPECT_EQ(fetch("old"), "Citation: a.md#0\nChunk ID: old\n---\nold text\n");
  EXPECT_EQ(server_info(*server_).instructions, "Old instructions.");
}

TEST_F(Reload, AFileSwappedForAFifoOrADamagedOneNeitherHangsNorIsSwappedIn) {
  const std::string endless = " AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n FROM r) ";
  const std::vector<std::function<void()>> swaps = {
      [&] {
        std::filesystem::remove(db_);
        ASSERT_EQ(mkfifo(db_.c_str(), 0600), 0);
      },
      [&] {
        const auto other = dir_ / "other.db";
        test::write_test_index(other, one_chunk("new"));
        {
          store::Connection rw(other, store::OpenFlags{});
          rw.exec("ALTER TABLE meta RENAME TO m; CREATE VIEW meta" + endless +
                  "SELECT 'k' AS key, 'v' AS value FROM r");
        }
        std::filesystem::rename(other, db_);
      },
  };
  for (const auto& swap : swaps) {
    std::filesystem::remove(db_);
    test::write_test_index(db_, one_chunk("old"));
    server_ = open_server(db_);
    swap();
    auto checked = std::async(std::launch::async, [&] { return check(); });
    if (checked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      close(open(db_.c_str(), O_RDWR | O_NONBLOCK));  // release a blocked open so the test can end
      FAIL() << "the reload check hung";
    }
    EXPECT_EQ(checked.get(), "");
    EXPECT_EQ(fetch("old"), "Citation: a.md#0\nChunk ID: old\n---\nold text\n");
  }
}

TEST_F(Reload, WithoutAFirstStampTheFirstCallReloads) {
  const auto later = dir_ / "later.db";
  store::Connection connection = store::open_read_only(db_);
  store::Corpus corpus = store::load_corpus(connection);
  server_ = server_new(std::move(connection), std::move(corpus), test::test_embedder(), later);
  EXPECT_EQ(*server_->last_stamp.lock(), std::nullopt);
  std::filesystem::copy_file(db_, later);
  CaptureStderr();
  reload_if_changed(*server_);
  EXPECT_EQ(GetCapturedStderr(), "quarnel: reloaded index from " + later.string() + "\n");
}

TEST_F(Reload, PoisonedLocksNeitherStopTheReloadNorLoseTheRequest) {
  poison(server_->last_stamp);
  poison(server_->corpus);
  test::write_test_index(db_, one_chunk("new"), std::nullopt, std::vector<std::string>{"a.md"});
  EXPECT_EQ(check(), reloaded());
  EXPECT_EQ(fetch("new"), "error: index lock poisoned; restart the server");
}

}  // namespace
}  // namespace quarnel::mcp
