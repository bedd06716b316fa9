#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::store {

// One chunk of a markdown file as the chunker produces it and the index
// run writes it.
struct Chunk {
  std::string source_path;            // the file's key, as given to the chunker
  std::string text;                   // "A > B\n\n" + content, or the content alone
  std::vector<std::string> headings;  // enclosing headings, outermost first, no empty entries
  std::uint64_t chunk_index = 0;      // position in the file's list, 0-based, no gaps
  nlohmann::json metadata = nlohmann::json::object();  // front matter + _chunk_id, _start_line, _end_line
};

}  // namespace quarnel::store
