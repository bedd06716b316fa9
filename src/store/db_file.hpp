#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// The index database as files on disk, looked at before SQLite opens them:
// what kind of object the path names, and how a reader can open a WAL-mode
// file whose directory it may not write to.
namespace quarnel::store {

// True when `path` (symbolic links followed) is a regular file; false when
// it cannot be looked at (missing, no permission: SQLite reports that when
// it opens the path). Throws Error "not a regular file ({kind})" for a
// directory, FIFO, socket or device, which SQLite would block on or misread.
bool is_regular_db_file(const std::filesystem::path& path);

// What a reader finds beside a WAL-mode database.
struct Companions {
  bool dir_writable = false;                // the directory lets this process create files
  std::optional<std::uint64_t> wal_bytes;   // size of "{db}-wal", nullopt when it is missing
  bool shm_exists = false;                  // "{db}-shm" exists
};

// How a read-only connection must open the database.
enum class ReadOnlyMode {
  kShared,         // the usual way: SQLite shares the WAL index in "-shm" with writers
  kImmutable,      // the file alone is the whole state and "-shm" cannot be made: no locks
  kWalUnreadable,  // "-wal" holds changes but "-shm" is missing and cannot be made
};

// The mode for `found`. A reader can always use "-wal" and "-shm" when it
// may create them; without that, SQLite can still read through an existing
// "-shm" (it keeps a private copy of the index), and a database without
// WAL content is complete in its main file, which can then be opened as
// immutable. Pure.
ReadOnlyMode choose_read_only_mode(const Companions& found);

// The companions of the database at `path`, looked up now.
Companions find_companions(const std::filesystem::path& path);

}  // namespace quarnel::store
