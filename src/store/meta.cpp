#include "store/meta.hpp"

namespace quarnel::store {
namespace {

constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(key, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::string> meta_get(Connection& db, std::string_view key) {
  Statement stmt = db.prepare("SELECT value FROM meta WHERE key = ?1");
  stmt.bind_text(1, key);
  if (!stmt.step()) return std::nullopt;
  return std::string(stmt.read_text(0));
}

void meta_set(Connection& db, std::string_view key, std::string_view value) {
  Statement stmt = db.prepare(kUpsertMeta);
  stmt.bind_text(1, key);
  stmt.bind_text(2, value);
  stmt.run();
}

}  // namespace quarnel::store
