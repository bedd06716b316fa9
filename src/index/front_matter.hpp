#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace quarnel::index {

// Longest YAML text, in bytes, that is read as front matter.
inline constexpr std::size_t MAX_FRONT_MATTER_BYTES = 65536;

// A markdown file split into its front matter and the rest.
struct FrontMatter {
  nlohmann::json metadata = nlohmann::json::object();  // the YAML mapping, or {}
  std::string_view body;     // the text after the front-matter block; points into the text
  std::size_t line_offset = 0;  // line feeds inside the block (0 without one)
};

// Splits off the YAML front matter of `text`: a block that starts at the
// first byte with a "---" line and ends at the next line that begins with
// "---", holding at most MAX_FRONT_MATTER_BYTES of YAML that reads as one
// document whose top level is a mapping. Anything else (no closing line, too
// long, bad YAML, several documents, a list or scalar, a value with no JSON
// form, more than the bounds of read_yaml_mapping allow) means no front
// matter: the body is then all of `text`. Never fails. The result borrows
// `text`.
FrontMatter split_front_matter(std::string_view text);

}  // namespace quarnel::index
