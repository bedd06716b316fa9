// The `status` and `validate` commands: what a database holds, and whether
// this program can serve it. `status` queries the database; `validate` also
// loads it as every reader does.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/commands.hpp"
#include "remote/resolve.hpp"
#include "store/compat.hpp"
#include "store/corpus.hpp"
#include "store/meta.hpp"
#include "store/rows.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace quarnel::cli {
namespace {

nlohmann::json meta_or_null(store::Connection& db, std::string_view key) {
  std::optional<std::string> value = store::meta_get(db, key);
  if (!value) return nullptr;
  return std::move(*value);
}

// The first line of SQLite's own integrity report ("ok" when intact).
std::string integrity_check(store::Connection& db) {
  store::Statement stmt = db.prepare("PRAGMA integrity_check");
  if (!stmt.step()) throw Error("PRAGMA integrity_check returned no rows");
  return std::string(stmt.read_text(0));
}

}  // namespace

void run_status(const StatusArgs& args) {
  const std::filesystem::path path = remote::resolve_db_blocking(args.db);
  store::Connection db = store::open_read_only(path);
  if (!args.json) {
    util::out("{}\n", store::summary_line(db));
    return;
  }
  // Gathered in this order; the object writes its keys in byte order.
  nlohmann::json status = nlohmann::json::object();
  status["path"] = util::path_text(path);
  status["chunks"] = store::count_chunks(db);
  status["files"] = store::load_indexed_paths(db).size();
  status["model_id"] = meta_or_null(db, "model_id");
  status["chunker_version"] = meta_or_null(db, "chunker_version");
  status["embedding_fingerprint"] = meta_or_null(db, "embedding_fingerprint");
  util::out("{}\n", status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void run_validate(const ValidateArgs& args) {
  const std::filesystem::path path = remote::resolve_db_blocking(args.db);
  store::Connection db = store::open_read_only(path);
  store::check_compat(db);
  const std::string report = integrity_check(db);
  if (report != "ok") throw Error(fmt::format("SQLite integrity_check failed: {}", report));
  const std::string summary = store::summary_line(db);
  // A database that serve refuses, for having no chunks or for a row that
  // the readers' load refuses (a vector blob of the wrong length, a value of
  // another type), leaves SQLite's check content: refuse it as they do.
  if (store::count_chunks(db) == 0) {
    throw Error(fmt::format("database {} has no documents; run index first", util::path_text(path)));
  }
  store::load_corpus(db);
  util::out("ok: {}\n", summary);
}

}  // namespace quarnel::cli
