#include "search/filters.hpp"

#include <string_view>

#include "util/unicode.hpp"

namespace quarnel::search {
namespace {

bool active(const std::optional<std::string>& value) { return value && !value->empty(); }

bool path_passes(std::string_view prefix, const store::IndexedChunk& chunk) {
  return std::string_view(chunk.source_path).starts_with(prefix);
}

// Each heading is searched on its own, so a needle spanning two headings
// never matches.
bool heading_passes(std::string_view heading, const store::IndexedChunk& chunk) {
  const std::string needle = util::ascii_lowercase(heading);
  for (const std::string& h : chunk.headings) {
    if (util::ascii_lowercase(h).find(needle) != std::string::npos) return true;
  }
  return false;
}

// A non-string array element compares as its compact JSON text with the
// quotation marks at both ends stripped.
std::string element_text(const nlohmann::json& element) {
  if (element.is_string()) return util::ascii_lowercase(element.get_ref<const std::string&>());
  std::string text = element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return util::ascii_lowercase(std::string_view(text).substr(begin, end - begin));
}

bool tags_string_matches(std::string_view tags, std::string_view needle) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = tags.find(',', start);
    const std::string_view segment =
        tags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (util::ascii_lowercase(util::trim(segment)) == needle) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool tag_passes(std::string_view tag, const store::IndexedChunk& chunk) {
  const nlohmann::json& metadata = chunk.metadata;
  if (!metadata.is_object() || metadata.empty()) return false;
  const std::string needle = util::ascii_lowercase(tag);

  const auto tags = metadata.find("tags");
  if (tags != metadata.end()) {
    if (tags->is_string()) {
      if (tags_string_matches(tags->get_ref<const std::string&>(), needle)) return true;
    } else if (tags->is_array()) {
      for (const nlohmann::json& element : *tags) {
        if (element_text(element) == needle) return true;
      }
    }
  }
  // Any top-level string value counts, whatever its key.
  for (const nlohmann::json& value : metadata) {
    if (value.is_string() && util::ascii_lowercase(value.get_ref<const std::string&>()) == needle) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool filters_active(const SearchFilters& filters) {
  return active(filters.path_prefix) || active(filters.heading) || active(filters.tag);
}

bool chunk_matches_filter(const SearchFilters& filters, const store::IndexedChunk& chunk) {
  if (active(filters.path_prefix) && !path_passes(*filters.path_prefix, chunk)) return false;
  if (active(filters.heading) && !heading_passes(*filters.heading, chunk)) return false;
  if (active(filters.tag) && !tag_passes(*filters.tag, chunk)) return false;
  return true;
}

}  // namespace quarnel::search
