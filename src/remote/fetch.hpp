#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "remote/location.hpp"

// The local cache of Cloud Storage databases. Under the per-user cache base
// each remote object has an entry directory, quarnel/dbs/KEYHEX, holding the
// cached copy `quarnel.db`, its sidecar `quarnel.db.sha256` and, while a
// download runs, temporary files "quarnel.db.partial.{pid}.{n}".
namespace quarnel::remote {

// Numbers the downloads of this process, so that two of them never share a
// temporary file name. Each download takes the current value and adds 1.
extern std::atomic<std::uint64_t> download_counter;

// The name of the entry directory of `location`: the lowercase hex SHA-256 of
// "{project or _}|{bucket}|{object}".
std::string cache_key_hex(const CloudStorage& location);

// The path of a local copy of `location`, verified against the SHA-256 that
// its publisher stores in the object named after it plus ".sha256" whenever
// that object exists. Reuses the cached copy while its digest equals the
// published one; otherwise streams the object into a temporary file in the
// entry directory, verifies it and renames it over the cached copy, then
// rewrites the sidecar. Without a published checksum it warns and downloads
// on every call. Either way the storage client checks each transfer against
// the object's size and hashes; a download that fails before its content is
// complete removes its temporary file. Status lines go to stderr, each
// beginning "quarnel: ", including one before each retry.
//
// Blocking: does all its network and file work on the calling thread. The
// storage client is built first, so without working credentials (or an
// emulator) no cached copy is used. Throws Error, e.g. "build Google Cloud
// Storage client (check Application Default Credentials)" or "downloaded
// sha256 {} does not match remote checksum {} for gs://{}/{}".
std::filesystem::path fetch_remote_db(const CloudStorage& location);

}  // namespace quarnel::remote
