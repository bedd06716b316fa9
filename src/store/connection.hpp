#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over the SQLite C API. Every SQLite failure becomes a
// quarnel::Error whose innermost message is sqlite3_errmsg unchanged; callers
// add context by wrapping. This is the only unit that includes <sqlite3.h>.
//
// Every error of an open connection and its statements (SQLite's, the
// column type errors and the step bound below) names the file: it is
// Error "database {path}" (`path` as given to the constructor) with the
// error as its cause. Only the constructor's own error is bare, for the
// caller's "open {path}".
//
// Thread rules: a Connection and its Statements belong to one thread at a
// time; whether SQLite itself guards the handle depends on OpenFlags.
//
// Two guards hold for every connection, so that no file can hang a command.
// SQLite never blocks in open(2), and never opens a FIFO, even when the
// path is swapped for one after the caller looked at it. And each run of a
// statement (from prepare or reset on) may take only a bounded number of
// virtual-machine steps, in proportion to the size of the database and its
// WAL; past that it fails with Error "database query stopped after {}
// steps, more than a database of {} bytes needs; the file may be damaged".
namespace quarnel::store {

// How to open a database file. All false opens an existing file read-write.
struct OpenFlags {
  bool read_only = false;  // else read-write
  bool create = false;     // create the file when missing (read-write only)
  bool uri = false;        // accept "file:" URI names
  bool no_mutex = false;   // multi-thread mode: no per-connection mutex
  // The file cannot change while it is open: SQLite takes no locks and
  // neither reads nor creates "-wal" and "-shm". Read-only only.
  bool immutable = false;
};

class Statement;
struct ConnectionState;

// One open database connection. Move-only; closing happens in the
// destructor. Statements must not outlive their Connection.
class Connection {
 public:
  // Opens `path` with `flags`. Throws Error with SQLite's message alone
  // ("unable to open database file", ...). A FIFO at `path` fails at once
  // with SQLite's message for a file it cannot open.
  Connection(const std::filesystem::path& path, const OpenFlags& flags);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits up to `ms` milliseconds for a lock held by another connection.
  void set_busy_timeout(int ms);

  // Runs `sql`, which may hold several statements, in order; rows they
  // return are dropped. Throws Error at the first failing statement.
  void exec(const std::string& sql);

  // Compiles the first statement of `sql`. Throws Error.
  Statement prepare(std::string_view sql);

  // Row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;

  // Copies every committed change in the write-ahead log into the database
  // file and then empties the log (a TRUNCATE checkpoint), waiting up to the
  // busy timeout for other connections that are inside a read or a write.
  // Returns true when the database file alone holds every committed change:
  // also when a reader still inside a read kept the log from being emptied,
  // and for a database that is not in WAL mode. Returns false when changes
  // stay only in the log after the wait: a connection held an older snapshot
  // (or the write lock, or ran a checkpoint of its own). Throws Error with
  // SQLite's message on any other failure. REQUIRES: no transaction open.
  bool checkpoint();

  // True while an explicit transaction is open (not in autocommit mode).
  bool in_transaction() const;

  // True when the file is open for reading only: asked for, or because
  // SQLite, asked for read-write, could open it only for reading (no write
  // permission, another owner, a read-only file system), which it does
  // without an error. Known right after the constructor, before any
  // statement has touched the file or made "-wal" and "-shm".
  bool read_only() const;

 private:
  friend class Statement;
  sqlite3* db_ = nullptr;
  std::unique_ptr<ConnectionState> state_;  // a stable address for statements and SQLite's progress handler
};

// The storage class of a column value in the current row.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

// A prepared statement with numbered parameters (?1 ... ?N, counted from 1).
// Move-only; finalized in the destructor. Borrows its Connection.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binders copy the value into the statement. Throw Error (a parameter
  // index out of range, ...).
  void bind_int64(int index, std::int64_t value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::byte> value);

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished. Throws Error with SQLite's message.
  bool step();

  // Steps until the statement finishes, dropping any rows. Throws Error.
  void run();

  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Column readers for the current row (columns counted from 0). Each one
  // requires the value's storage class to be the one named and otherwise
  // throws Error "invalid column type {actual} at index {i} ({name}),
  // expected {wanted}". Views stay valid until the next step() or reset().
  ColumnType column_type(int col) const;
  std::int64_t read_int64(int col) const;
  std::string_view read_text(int col) const;
  std::span<const std::byte> read_blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, ConnectionState* state) : db_(db), stmt_(stmt), state_(state) {}
  void require_type(int col, ColumnType wanted) const;
  void check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  ConnectionState* state_ = nullptr;  // the Connection's
};

// An explicit transaction, begun with "BEGIN DEFERRED". Unless commit()
// succeeded, the destructor rolls back when the connection still has a
// transaction open, ignoring the rollback's own failure. Borrows `db`.
class Transaction {
 public:
  // Throws Error when BEGIN fails; then nothing is open.
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "COMMIT". Throws Error; the destructor then rolls back.
  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

}  // namespace quarnel::store
