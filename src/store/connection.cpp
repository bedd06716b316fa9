#include "store/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "util/error.hpp"
#include "util/text.hpp"

namespace quarnel::store {

// The step budget of the statement that runs now on one connection. SQLite
// calls the progress handler every kStepsPerTick virtual-machine steps; the
// budget is worked out at the first call, from the sizes of the files at
// that moment, so that the many short statements never pay for a stat.
struct WorkLimit {
  sqlite3* db = nullptr;
  std::uint64_t ticks = 0;
  std::uint64_t max_ticks = 0;  // 0 until the first tick of the run
  std::uint64_t bytes = 0;      // database and WAL, when max_ticks was set
  bool exceeded = false;

  void start() {
    ticks = 0;
    max_ticks = 0;
    exceeded = false;
  }
};

// What a connection shares with its statements.
struct ConnectionState {
  std::string name;  // the path as text, for errors
  WorkLimit limit;
};

namespace {

// The heaviest statements the program runs (the integrity check, the
// sorted path list, the corpus load) take about half a step per byte of an
// index of tiny chunks, and no row of any table is smaller than a few
// bytes, so this many steps per byte of database and WAL is well beyond
// what an intact file needs. The floor, a second or so of work, covers
// small files and the statements of the index run.
constexpr int kStepsPerTick = 10'000;
constexpr std::uint64_t kStepsPerByte = 50;
constexpr std::uint64_t kMinSteps = 50'000'000;

std::uint64_t file_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

int on_progress(void* arg) {
  auto* limit = static_cast<WorkLimit*>(arg);
  if (limit->max_ticks == 0) {
    const char* name = sqlite3_db_filename(limit->db, "main");
    const std::string main = name != nullptr ? name : "";
    limit->bytes = main.empty() ? 0 : file_bytes(main) + file_bytes(main + "-wal");
    limit->max_ticks = std::max(kMinSteps, limit->bytes * kStepsPerByte) / kStepsPerTick;
  }
  if (++limit->ticks <= limit->max_ticks) return 0;
  limit->exceeded = true;
  return 1;  // SQLite ends the statement with SQLITE_INTERRUPT
}

// `cause`, wrapped in the name of the connection's file.
Error database_error(const ConnectionState& state, const Error& cause) {
  return Error(fmt::format("database {}", state.name), cause);
}

// SQLite's message for the call that just failed on `db` (or `message`,
// the one sqlite3_exec returned), naming the file.
Error sqlite_error(sqlite3* db, const ConnectionState& state, const char* message = nullptr) {
  return database_error(state, Error(message != nullptr ? message : sqlite3_errmsg(db)));
}

// sqlite_error for a call that ran statements, unless the step bound
// stopped it: then that is the error.
Error run_error(sqlite3* db, const ConnectionState& state, const char* message = nullptr) {
  const WorkLimit& limit = state.limit;
  if (!limit.exceeded) return sqlite_error(db, state, message);
  return database_error(state, Error(fmt::format("database query stopped after {} steps, more than a database of {} "
                                                 "bytes needs; the file may be damaged",
                                                 limit.ticks * kStepsPerTick, limit.bytes)));
}

// The unix VFS's open(2), before ours wraps it.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_next_open = nullptr;

// SQLite's open(2), made safe for any path: O_NONBLOCK keeps a FIFO from
// blocking the call (it is then refused), and is taken off again for
// every other file, so SQLite's reads and writes behave as usual.
int open_without_blocking(const char* path, int flags, int mode) {
  const int fd = g_next_open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

// Installs open_without_blocking into the unix VFS once, before the first
// connection of the process opens.
void guard_opens() {
  static const bool installed = [] {
    sqlite3_initialize();
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return false;
    g_next_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (g_next_open == nullptr) return false;
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_without_blocking)) ==
           SQLITE_OK;
  }();
  (void)installed;
}

// "file:" URI of `path` with `query`: every byte but the unreserved ones
// and "/" is percent-encoded, and the authority stays empty.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string uri = "file://";
  for (const unsigned char c : absolute.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "INTEGER";
    case ColumnType::kFloat:
      return "REAL";
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBlob:
      return "BLOB";
    case ColumnType::kNull:
      break;
  }
  return "NULL";
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, const OpenFlags& flags) {
  guard_opens();
  int mode = flags.read_only || flags.immutable ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (flags.create && !flags.read_only) mode |= SQLITE_OPEN_CREATE;
  if (flags.uri || flags.immutable) mode |= SQLITE_OPEN_URI;
  if (flags.no_mutex) mode |= SQLITE_OPEN_NOMUTEX;
  const std::string name = flags.immutable ? file_uri(path, "immutable=1") : path.native();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, mode, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when there is one, holds the message and must still be closed.
    Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw e;
  }
  db_ = db;
  state_ = std::make_unique<ConnectionState>();
  state_->name = util::path_text(path);
  state_->limit.db = db;
  sqlite3_progress_handler(db, kStepsPerTick, on_progress, &state_->limit);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

void Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) throw sqlite_error(db_, *state_);
}

void Connection::exec(const std::string& sql) {
  char* message = nullptr;
  state_->limit.start();
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e = run_error(db_, *state_, message);
    sqlite3_free(message);
    throw e;
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  state_->limit.start();
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    throw run_error(db_, *state_);
  }
  state_->limit.start();
  return Statement(db_, stmt, state_.get());
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::checkpoint() {
  int log_frames = -1;
  int copied_frames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied_frames);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw sqlite_error(db_, *state_);
  // The return code alone cannot tell: a reader that began on the newest
  // snapshot keeps the log from being reset (SQLITE_BUSY) although every
  // frame is already in the file. Both counts stay -1 for a file not in WAL
  // mode (SQLITE_OK) and when another checkpoint holds the lock (SQLITE_BUSY).
  if (log_frames < 0) return rc == SQLITE_OK;
  return copied_frames == log_frames;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), state_(other.state_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    state_ = other.state_;
  }
  return *this;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw sqlite_error(db_, *state_);
}

void Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL, so an empty view gets a real address.
  const char* data = value.data() != nullptr ? value.data() : "";
  check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::span<const std::byte> value) {
  if (value.empty()) {
    check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return;
  }
  check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw run_error(db_, *state_);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The error of a failed step was already reported by step().
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  state_->limit.start();
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

void Statement::require_type(int col, ColumnType wanted) const {
  const ColumnType actual = column_type(col);
  if (actual == wanted) return;
  const char* name = sqlite3_column_name(stmt_, col);
  throw database_error(*state_, Error(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                                  type_name(actual), col, name != nullptr ? name : "?",
                                                  type_name(wanted))));
}

std::int64_t Statement::read_int64(int col) const {
  require_type(col, ColumnType::kInteger);
  return sqlite3_column_int64(stmt_, col);
}

std::string_view Statement::read_text(int col) const {
  require_type(col, ColumnType::kText);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw sqlite_error(db_, *state_);
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

std::span<const std::byte> Statement::read_blob(int col) const {
  require_type(col, ColumnType::kBlob);
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr) {
    // A zero-length blob has no pointer; anything else is out of memory.
    if (size != 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) throw sqlite_error(db_, *state_);
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

Transaction::Transaction(Connection& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }

Transaction::~Transaction() {
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const Error&) {
    // The first error is the one the caller reports.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace quarnel::store
