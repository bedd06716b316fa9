#include "mcp/stamp.hpp"

#include <sys/stat.h>

#include "store/compat.hpp"
#include "store/connection.hpp"
#include "util/error.hpp"

namespace quarnel::mcp {
namespace {

std::optional<FileTime> valid_time(const struct timespec& t) {
  if (t.tv_nsec < 0 || t.tv_nsec > 999'999'999) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

std::optional<std::string> read_generation(const std::filesystem::path& path) {
  try {
    store::Connection db = store::connect_read_only(path);
    store::Statement st = db.prepare("SELECT value FROM meta WHERE key = 'generation'");
    if (!st.step() || st.column_type(0) != store::ColumnType::kText) return std::nullopt;
    return std::string(st.read_text(0));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<DbStamp> db_stamp(const std::filesystem::path& path) {
  struct stat db {};
  if (::stat(path.c_str(), &db) != 0) return std::nullopt;
  DbStamp stamp;
  const std::filesystem::path wal_path = path.native() + "-wal";
  struct stat wal {};
  if (::stat(wal_path.c_str(), &wal) == 0) {
    stamp.wal_mtime = valid_time(wal.st_mtim);
    stamp.wal_len = static_cast<std::uint64_t>(wal.st_size);
  }
  const auto db_time = valid_time(db.st_mtim);
  if (!db_time) return std::nullopt;
  stamp.db_mtime = *db_time;
  stamp.generation = read_generation(path);
  stamp.db_len = static_cast<std::uint64_t>(db.st_size);
  stamp.db_ino = static_cast<std::uint64_t>(db.st_ino);
  return stamp;
}

bool stamp_unchanged(const DbStamp& now, const DbStamp& stored) {
  if (now == stored) return true;
  return now.generation && stored.generation && *now.generation == *stored.generation &&
         now.db_ino == stored.db_ino;
}

}  // namespace quarnel::mcp
