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

// Every heading of the CommonMark text `body` (tables, strikethrough, task
// lists and footnotes on; smart punctuation off), ATX and setext, at any
// depth of block quotes and list items, in document order.
//
// The text is what the heading's text and code spans deliver, entities
// decoded; markup (emphasis, inline HTML, footnote references, line breaks)
// adds nothing. On top of CommonMark: a metadata block opened by a "---" or
// "+++" line at the very start of `body` yields no headings; a trailing
// "{...}" attribute block on an ATX heading is not heading text; wiki links
// ("[[target]]", "[[target|label]]") give their label; superscript carets
// ("^x^") give only their content; an alert tag ("[!NOTE]") opening a block
// quote is not paragraph text.
//
// REQUIRES: `body` is valid UTF-8. Never fails.
std::vector<HeadingSpan> parse_headings(std::string_view body);

}  // namespace quarnel::index
