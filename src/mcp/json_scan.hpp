#pragma once

#include <functional>
#include <string>
#include <string_view>

// A message line as text, around the JSON reader: the repair that lets the
// reader take text it would refuse although its reading is clear, and a
// scan of a line the reader still refuses, to find the id it must answer.
namespace quarnel::mcp {

// `line` with the texts that have no Unicode reading made U+FFFD: each
// maximal ill-formed UTF-8 subsequence becomes the bytes of U+FFFD, and
// each \u escape of a surrogate that is not half of a high-low pair
// becomes \ufffd. Returns `line` itself when nothing changes, else a view
// of `storage`, which then holds the repaired text. Linear; never fails.
std::string_view repair_line(std::string_view line, std::string& storage);

// One member of an object as written: both views point into the scanned text.
struct RawMember {
  std::string_view key;    // the key, with its quotation marks and escapes
  std::string_view value;  // the value, without the white space around it
};

// Calls `member` for each member of `text`, in order, and returns true,
// when `text` is one JSON object by the grammar of JSON (white space around
// it allowed; a NUL byte after it ends the text, as for the JSON reader),
// nested to any depth. Only the contents of strings are not
// checked: a string ends at the first quotation mark that no backslash
// escapes. Returns false, after calling `member` for the members before the
// fault, when `text` is no such object. Linear; needs memory in proportion
// to the depth only.
bool scan_object(std::string_view text, const std::function<void(const RawMember&)>& member);

// `json`, a JSON text, without its white space outside strings.
std::string without_white_space(std::string_view json);

}  // namespace quarnel::mcp
