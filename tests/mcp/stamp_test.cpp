#include "mcp/stamp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "store/compat.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::mcp {
namespace {

// Sets the file's modification time `seconds` ahead without writing it.
void touch(const std::filesystem::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Replaces `path` by a copy of itself: same bytes, new inode.
void replace_by_copy(const std::filesystem::path& path) {
  const auto copy = path.string() + ".copy";
  std::filesystem::copy_file(path, copy);
  std::filesystem::rename(copy, path);
}

class Stamp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<store::Chunk> chunks = {test::make_chunk("a.md", 0, {}, "text", "id")};
    test::write_test_index(db_, chunks);
  }
  test::TempDir dir_;
  const std::filesystem::path db_ = dir_ / "q.db";
};

TEST_F(Stamp, ReadsTheGenerationAndTheFileIdentity) {
  const auto stamp = db_stamp(db_);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->generation, "1");
  EXPECT_EQ(stamp->db_len, std::filesystem::file_size(db_));
  EXPECT_EQ(stamp->wal_mtime, std::nullopt);  // the writer checkpointed and removed it
  EXPECT_EQ(stamp->wal_len, 0u);
  // A reader leaves an empty "-wal" file behind; from then on the stamp of
  // the untouched file stays the same.
  const auto settled = db_stamp(db_);
  EXPECT_TRUE(settled->wal_mtime);
  EXPECT_EQ(settled->wal_len, 0u);
  EXPECT_EQ(db_stamp(db_), settled);
}

TEST_F(Stamp, ATouchIsNoChangeButACopyIs) {
  const auto before = db_stamp(db_);
  touch(db_, 10);
  const auto touched = db_stamp(db_);
  EXPECT_NE(touched, before);
  EXPECT_TRUE(stamp_unchanged(*touched, *before));
  replace_by_copy(db_);
  EXPECT_FALSE(stamp_unchanged(*db_stamp(db_), *before));
}

TEST_F(Stamp, WithoutAGenerationEveryTimeOrSizeChangeCounts) {
  {
    store::Connection rw = store::open_for_index(db_);
    rw.exec("DELETE FROM meta WHERE key = 'generation'");
  }
  db_stamp(db_);  // leaves the reader's empty "-wal" file
  const auto before = db_stamp(db_);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->generation, std::nullopt);
  EXPECT_TRUE(stamp_unchanged(*db_stamp(db_), *before));
  touch(db_, 10);
  EXPECT_FALSE(stamp_unchanged(*db_stamp(db_), *before));
}

TEST_F(Stamp, AWalFileChangesTheStamp) {
  const auto before = db_stamp(db_);
  store::Connection rw = store::open_for_index(db_);  // held open, so the WAL stays
  rw.exec("INSERT INTO meta(key, value) VALUES ('other', 'x')");
  const auto with_wal = db_stamp(db_);
  ASSERT_TRUE(with_wal);
  EXPECT_TRUE(with_wal->wal_mtime);
  EXPECT_GT(with_wal->wal_len, 0u);
  EXPECT_NE(with_wal, before);
}

TEST_F(Stamp, AMissingFileHasNone) {
  std::filesystem::remove(db_);
  EXPECT_EQ(db_stamp(db_), std::nullopt);
  EXPECT_EQ(db_stamp(dir_ / "never.db"), std::nullopt);
}

}  // namespace
}  // namespace quarnel::mcp
