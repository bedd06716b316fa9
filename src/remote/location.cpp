#include "remote/location.hpp"

#include <fmt/format.h>

#include <vector>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {
namespace {

constexpr std::string_view kScheme = "gs://";
constexpr std::string_view kResourcePrefix = "projects/";

// projects/PROJECT/buckets/BUCKET/objects/OBJECT; the object keeps every "/"
// after the fifth.
CloudStorage parse_resource_name(std::string_view rest) {
  std::vector<std::string_view> segments;
  std::string_view remainder = rest;
  while (segments.size() < 5) {
    const std::size_t slash = remainder.find('/');
    if (slash == std::string_view::npos) break;
    segments.push_back(remainder.substr(0, slash));
    remainder.remove_prefix(slash + 1);
  }
  segments.push_back(remainder);
  if (segments.size() < 6 || segments[0] != "projects" || segments[2] != "buckets" ||
      segments[4] != "objects") {
    throw Error(fmt::format("expected projects/PROJECT/buckets/BUCKET/objects/OBJECT..., got {}", rest));
  }
  if (segments[1].empty() || segments[3].empty() || segments[5].empty()) {
    throw Error(fmt::format("incomplete GCS resource name: {}", rest));
  }
  CloudStorage location{std::string(segments[3]), std::string(segments[5]), std::nullopt};
  if (segments[1] != "_") location.project = std::string(segments[1]);
  return location;
}

CloudStorage parse_short_form(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    throw Error(fmt::format("gs:// URL missing object path: gs://{}", rest));
  }
  if (slash == 0) throw Error("gs:// URL missing bucket name");
  const std::string_view bucket = rest.substr(0, slash);
  const std::string_view object = rest.substr(slash + 1);
  if (object.empty()) throw Error(fmt::format("gs:// URL missing object path: gs://{}/", bucket));
  return CloudStorage{std::string(bucket), std::string(object), std::nullopt};
}

}  // namespace

DbLocation parse_db_location(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) throw Error("--db must not be empty");
  if (!trimmed.starts_with(kScheme)) return Local{std::string(trimmed)};
  const std::string_view rest = trimmed.substr(kScheme.size());
  if (rest.starts_with(kResourcePrefix)) return parse_resource_name(rest);
  return parse_short_form(rest);
}

}  // namespace quarnel::remote
