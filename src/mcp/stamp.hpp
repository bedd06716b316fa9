#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A cheap stamp of the database file, to notice that another process (an
// index run) has changed it since the server loaded it.
namespace quarnel::mcp {

// A file modification time.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 to 999,999,999
  bool operator==(const FileTime&) const = default;
};

struct DbStamp {
  std::optional<std::string> generation;  // meta `generation` as stored; absent when unreadable
  FileTime db_mtime;
  std::optional<FileTime> wal_mtime;  // of "{path}-wal"; absent without the file or a valid time
  std::uint64_t db_len = 0;
  std::uint64_t wal_len = 0;  // 0 without the "-wal" file
  std::uint64_t db_ino = 0;
  bool operator==(const DbStamp&) const = default;
};

// The stamp of the database at `path` (symbolic links followed), or
// nullopt when the file has no metadata or an invalid modification time.
// Opens and closes a read-only connection of its own to read the
// generation. Never fails.
std::optional<DbStamp> db_stamp(const std::filesystem::path& path);

// True when `now` and `stored` describe the same database state: equal, or
// with the same generation (both present) and inode, whatever the sizes and
// times say (a checkpoint or a touch is no change).
bool stamp_unchanged(const DbStamp& now, const DbStamp& stored);

}  // namespace quarnel::mcp
