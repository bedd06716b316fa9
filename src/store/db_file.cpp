#include "store/db_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "util/error.hpp"

namespace quarnel::store {
namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

}  // namespace

bool is_regular_db_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("not a regular file ({})", kind_of(st.st_mode)));
  return true;
}

ReadOnlyMode choose_read_only_mode(const Companions& found) {
  if (found.dir_writable) return ReadOnlyMode::kShared;
  const bool wal_content = found.wal_bytes.value_or(0) > 0;
  if (!wal_content) return ReadOnlyMode::kImmutable;
  return found.shm_exists ? ReadOnlyMode::kShared : ReadOnlyMode::kWalUnreadable;
}

Companions find_companions(const std::filesystem::path& path) {
  Companions found;
  // SQLite keeps the companions beside the file a symbolic link points to.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) target = path;
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // access() also answers EROFS for a read-only mount, which root meets too.
  found.dir_writable = ::access(dir.c_str(), W_OK | X_OK) == 0;
  struct stat st {};
  if (::stat((target.native() + "-wal").c_str(), &st) == 0) found.wal_bytes = static_cast<std::uint64_t>(st.st_size);
  found.shm_exists = ::stat((target.native() + "-shm").c_str(), &st) == 0;
  return found;
}

}  // namespace quarnel::store
