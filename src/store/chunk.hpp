#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarnel::store {

// One chunk of a markdown file as the chunker produces it and the index
// run writes it. Its stored metadata is `front_matter` with `metadata` laid
// over it (metadata_json).
struct Chunk {
  std::string source_path;            // the file's key, as given to the chunker
  std::string text;                   // "A > B\n\n" + content, or the content alone
  std::vector<std::string> headings;  // enclosing headings, outermost first, no empty entries
  std::uint64_t chunk_index = 0;      // position in the file's list, 0-based, no gaps
  // The chunk's own keys (from the chunker: _chunk_id, _start_line,
  // _end_line); they replace front-matter keys of the same names.
  nlohmann::json metadata = nlohmann::json::object();
  // The file's front matter, a JSON object that every chunk of the file
  // shares and nobody changes; null when there is none.
  std::shared_ptr<const nlohmann::json> front_matter;
};

// The chunk's whole metadata: the front matter's keys, and `metadata`'s in
// their place or beside them. A copy, for tests and tools that need the
// value; the index writes metadata_json instead.
nlohmann::json merged_metadata(const Chunk& chunk);

// The compact JSON text of merged_metadata(chunk), keys in byte order, "{}"
// when it has none, invalid UTF-8 inside a string written as U+FFFD. Built
// without copying the front matter. REQUIRES: `metadata` and
// `*front_matter` are objects, or one of them is empty.
std::string metadata_json(const Chunk& chunk);

}  // namespace quarnel::store
