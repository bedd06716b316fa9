#pragma once

#include <optional>
#include <string>

#include "store/corpus.hpp"

// The three optional filters that narrow a search to part of the corpus.
namespace quarnel::search {

// A filter is active when its value is present and non-empty; an absent
// value and an empty text both mean no filter. Values are used as given:
// nothing trims them.
struct SearchFilters {
  std::optional<std::string> path_prefix;  // required beginning of source_path (bytes)
  std::optional<std::string> heading;      // substring of one heading, ASCII case-insensitive
  std::optional<std::string> tag;          // tag the metadata must carry, ASCII case-insensitive
};

// True when at least one of the three filters is active.
bool filters_active(const SearchFilters& filters);

// True when `chunk` passes every active filter of `filters` (and always when
// none is active). The filters are tried in the order path prefix, heading,
// tag. Never fails.
bool chunk_matches_filter(const SearchFilters& filters, const store::IndexedChunk& chunk);

}  // namespace quarnel::search
