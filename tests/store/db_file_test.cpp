#include "store/db_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::error_text;

TEST(IsRegularDbFile, AcceptsRegularFilesAndLinksToThemAndRefusesEveryOtherKind) {
  TempDir dir;
  quarnel::test::write_file(dir / "kb.db", "");
  std::filesystem::create_symlink(dir / "kb.db", dir / "link.db");
  std::filesystem::create_directory(dir / "folder.db");
  ASSERT_EQ(mkfifo((dir / "pipe.db").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe.db", dir / "link-to-pipe.db");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock.db").string();
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::filesystem::path path;
    std::string expected;  // "true", "false" or the error
  };
  const std::vector<Case> cases = {
      {dir / "kb.db", "true"},
      {dir / "link.db", "true"},
      {dir / "missing.db", "false"},
      {dir / "kb.db" / "below.db", "false"},
      {dir / "folder.db", "not a regular file (directory)"},
      {dir / "pipe.db", "not a regular file (FIFO)"},
      {dir / "link-to-pipe.db", "not a regular file (FIFO)"},
      {dir / "sock.db", "not a regular file (socket)"},
      {"/dev/null", "not a regular file (character device)"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string error = error_text([&] { got = is_regular_db_file(c.path) ? "true" : "false"; });
    EXPECT_EQ(error == "no error" ? got : error, c.expected) << c.path;
  }
  close(sock);
}

TEST(ChooseReadOnlyMode, OpensImmutableOnlyWhenTheMainFileHoldsEverything) {
  struct Case {
    bool dir_writable;
    std::optional<std::uint64_t> wal_bytes;
    bool shm_exists;
    ReadOnlyMode expected;
  };
  const std::vector<Case> cases = {
      // A directory that takes new files: SQLite makes what it needs.
      {true, std::nullopt, false, ReadOnlyMode::kShared},
      {true, 4152, false, ReadOnlyMode::kShared},
      {true, 4152, true, ReadOnlyMode::kShared},
      // Read-only, no WAL content: the main file is the whole database.
      {false, std::nullopt, false, ReadOnlyMode::kImmutable},
      {false, std::nullopt, true, ReadOnlyMode::kImmutable},
      {false, 0, false, ReadOnlyMode::kImmutable},
      {false, 0, true, ReadOnlyMode::kImmutable},
      // Read-only with WAL content: readable only through an existing -shm.
      {false, 4152, true, ReadOnlyMode::kShared},
      {false, 4152, false, ReadOnlyMode::kWalUnreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_read_only_mode(Companions{c.dir_writable, c.wal_bytes, c.shm_exists}), c.expected)
        << c.dir_writable << " " << c.wal_bytes.value_or(999) << " " << c.shm_exists;
  }
}

TEST(FindCompanions, LooksBesideTheFileALinkPointsTo) {
  TempDir dir;
  quarnel::test::write_file(dir / "data/kb.db", "x");
  quarnel::test::write_file(dir / "data/kb.db-wal", "12345");
  std::filesystem::create_symlink(dir / "data/kb.db", dir / "kb.db");
  const Companions found = find_companions(dir / "kb.db");
  EXPECT_TRUE(found.dir_writable);
  EXPECT_EQ(found.wal_bytes, 5u);
  EXPECT_FALSE(found.shm_exists);
}

}  // namespace
}  // namespace quarnel::store
