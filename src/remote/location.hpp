#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What a `--db` value names: a local file or a Cloud Storage object.
namespace quarnel::remote {

// A local database file: the trimmed `--db` text, not tested in any way.
struct Local {
  std::string path;
};

// A Cloud Storage object. `bucket` is non-empty without "/"; `object` is
// non-empty and may hold "/". `project` is absent for gs://BUCKET/OBJECT and
// for the resource form with project "_"; it only names the cache directory
// and never reaches the storage service.
struct CloudStorage {
  std::string bucket;
  std::string object;
  std::optional<std::string> project;

  friend bool operator==(const CloudStorage&, const CloudStorage&) = default;
};

using DbLocation = std::variant<Local, CloudStorage>;

// Parses a `--db` value, after trimming Unicode white space at both ends.
// Text that does not begin with "gs://" (case-sensitive) is Local. Accepts
// gs://BUCKET/OBJECT and gs://projects/PROJECT/buckets/BUCKET/objects/OBJECT.
// Throws Error "--db must not be empty", or one of the malformed-location
// messages naming the text after "gs://".
DbLocation parse_db_location(std::string_view text);

}  // namespace quarnel::remote
