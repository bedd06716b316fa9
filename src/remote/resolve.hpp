#pragma once

#include <filesystem>
#include <string_view>

// Turning a `--db` value into the path of a local database file.
namespace quarnel::remote {

// The local database file that `db` (a `--db` value as given) names: a local
// path comes back trimmed, without any other work; a Cloud Storage location
// is fetched into the per-user cache (fetch_remote_db) and the cached copy's
// path comes back. Blocks the calling thread for the whole fetch; `serve`
// calls it on a worker of its own runtime.
// Throws the Error of parse_db_location or of fetch_remote_db unchanged.
std::filesystem::path resolve_db(std::string_view db);

// resolve_db for the synchronous commands, called on the main thread. A local
// path is resolved on the calling thread; a Cloud Storage fetch runs on a
// private thread that exists only for that fetch and is joined before this
// returns, whatever the outcome. Throws what resolve_db throws, or Error
// "start the background thread for the Cloud Storage download" when that
// thread cannot be started.
std::filesystem::path resolve_db_blocking(std::string_view db);

}  // namespace quarnel::remote
