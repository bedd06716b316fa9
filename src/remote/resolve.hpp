#pragma once

#include <filesystem>
#include <string_view>

namespace quarnel::remote {

// The local database file that a `--db` value names, for the synchronous
// commands. A local path comes back trimmed, without any other work; a
// Cloud Storage location would be fetched into the per-user cache.
// Throws the Error of parse_db_location unchanged; for a Cloud Storage
// location, for now, Error "Cloud Storage databases are not built yet".
std::filesystem::path resolve_db_blocking(std::string_view db);

}  // namespace quarnel::remote
