// The index run given a database it may read but not write: it must stop
// before anything is embedded, name the file, and leave nothing beside it.
// Root writes whatever it likes, so under root the binary runs as "nobody".
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOthersEnter = fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;

class UnwritableDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unprivileged_quarnel({})) GTEST_SKIP() << "running as root without setpriv";
    options_ = with_test_model(dir_.path());
    // Reaching the model would fail with another error: the cache lies below a regular file.
    write_file(dir_ / "blocker", "x");
    options_.env["QUARNEL_MODEL_CACHE"] = (dir_ / "blocker" / "cache").string();
    write_file(dir_ / "docs/a.md", "# Alpha\nApples and pears.\n");
    fs::permissions(dir_.path(), kOthersEnter, fs::perm_options::add);
  }

  // A directory `name` holding an index kb.db, both given `dir_perms` and
  // `file_perms` afterwards.
  fs::path index_in(const std::string& name, fs::perms dir_perms, fs::perms file_perms) {
    const fs::path dir = dir_ / name;
    fs::create_directory(dir);
    write_test_index(dir / "kb.db", std::vector<store::Chunk>{make_chunk("a.md", 0, {}, "Old text.", "a.md")});
    fs::permissions(dir / "kb.db", file_perms);
    fs::permissions(dir, dir_perms);
    locked_.push_back(dir);
    return dir;
  }

  RunResult index_as_user(const std::string& db) {
    const Command command = *unprivileged_quarnel({"index", "--input", "docs", "--db", db});
    return run(command.program, command.args, options_);
  }

  void TearDown() override {
    for (const fs::path& dir : locked_) {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  TempDir dir_;
  RunOptions options_;
  std::vector<fs::path> locked_;
};

TEST_F(UnwritableDb, IsRefusedBeforeEmbeddingWithTheFileNamed) {
  const fs::perms everyone = fs::perms::all;
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms owner_writes = read_only | fs::perms::owner_write;
  const fs::perms dir_read_only = read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  const std::string read_only_file =
      "the file can be opened only for reading (its permissions, its owner or a read-only file system); index must "
      "write it";
  struct Case {
    std::string dir;
    fs::perms dir_perms, file_perms;
    bool needs_root;  // to make a file that another user owns
    std::string message, cause;
  };
  const std::vector<Case> cases = {
      {"read-only-file", everyone, read_only, false, "open read-only-file/kb.db", read_only_file},
      {"other-owner", everyone, owner_writes, true, "open other-owner/kb.db", read_only_file},
      // No "-wal" or "-shm" can be made beside the file.
      {"read-only-dir", dir_read_only, everyone, false, "database read-only-dir/kb.db",
       "attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.dir);
    const fs::path dir = index_in(c.dir, c.dir_perms, c.file_perms);
    const std::string before = read_file(dir / "kb.db");
    const RunResult r = index_as_user(c.dir + "/kb.db");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: {}\n\nCaused by:\n    {}\n", c.message, c.cause));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"kb.db"}));
    EXPECT_EQ(read_file(dir / "kb.db"), before);
  }
}

}  // namespace
}  // namespace quarnel::test
