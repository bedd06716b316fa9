#include "remote/resolve.hpp"

#include "remote/location.hpp"
#include "util/error.hpp"

namespace quarnel::remote {

std::filesystem::path resolve_db_blocking(std::string_view db) {
  const DbLocation location = parse_db_location(db);
  if (const Local* local = std::get_if<Local>(&location)) return std::filesystem::path(local->path);
  throw Error("Cloud Storage databases are not built yet");
}

}  // namespace quarnel::remote
