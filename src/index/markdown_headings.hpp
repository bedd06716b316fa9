#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::index {

// One heading of a markdown body.
struct HeadingSpan {
  int level = 1;           // 1 to 6
  std::size_t start = 0;   // byte offset of its first marker or text byte
  std::size_t end = 0;     // byte offset where the line after it begins (after a
                           // setext underline), or the body's length
  std::string text;        // the heading's text, trimmed; may be empty
};

// Every heading of the CommonMark text `body`, ATX and setext, at any depth
// of block quotes, list items, footnote and definition-list blocks, in
// document order. The parser is pulldown-cmark with every extension but smart
// punctuation and math, and with its older footnote dialect: tables,
// footnotes, strikethrough, task lists, heading attributes, metadata blocks
// opened by "---" or "+++" at the very start (no headings inside), alert tags,
// definition lists, superscript, subscript and wiki links.
//
// The text is read as CommonMark reads it: a line ends at a line feed, a
// carriage return and a line feed, or a lone carriage return, and U+0000
// stands for U+FFFD; an ATX heading's closing run of '#' goes with the
// spaces or tabs around it. Offsets are those of `body` as given.
//
// The text is what the heading's text and code events deliver, entities and
// escapes decoded, then trimmed; markup (emphasis, inline HTML, footnote
// references, line breaks, a trailing attribute block) adds nothing.
//
// A body over a few megabytes is parsed in segments, to bound the parser's
// memory, with the same result.
//
// REQUIRES: `body` is valid UTF-8 (otherwise no headings). Never fails.
std::vector<HeadingSpan> parse_headings(std::string_view body);

// For tests: parse_headings with segments of about `segment_bytes` (0: the
// default size).
std::vector<HeadingSpan> parse_headings(std::string_view body, std::size_t segment_bytes);

}  // namespace quarnel::index
