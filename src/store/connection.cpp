#include "store/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "util/error.hpp"

namespace quarnel::store {
namespace {

Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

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
  int mode = flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (flags.create && !flags.read_only) mode |= SQLITE_OPEN_CREATE;
  if (flags.uri) mode |= SQLITE_OPEN_URI;
  if (flags.no_mutex) mode |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, mode, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when there is one, holds the message and must still be closed.
    Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw e;
  }
  db_ = db;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) throw sqlite_error(db_);
}

void Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    throw e;
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    throw sqlite_error(db_);
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw sqlite_error(db_);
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
  throw sqlite_error(db_);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The error of a failed step was already reported by step().
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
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
  throw Error(fmt::format("invalid column type {} at index {} ({}), expected {}", type_name(actual), col,
                          name != nullptr ? name : "?", type_name(wanted)));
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
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw sqlite_error(db_);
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
    if (size != 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) throw sqlite_error(db_);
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
