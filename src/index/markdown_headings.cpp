#include "index/markdown_headings.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

// Line starts by CommonMark's line endings (LF, CR LF, or a lone CR), which
// is how the parser numbers lines. Lines are 1-based as in its positions.
class Lines {
 public:
  explicit Lines(std::string_view text) : size_(text.size()) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if ((text[i] == '\n' || text[i] == '\r') && i + 1 < text.size()) starts_.push_back(i + 1);
    }
  }

  std::size_t count() const { return starts_.size(); }

  // Offset where line `n` begins; the text's length past the last line.
  std::size_t begin(std::size_t n) const { return n >= 1 && n <= starts_.size() ? starts_[n - 1] : size_; }

  // Line `n` of `text` without its line ending.
  std::string_view content(std::string_view text, std::size_t n) const {
    const std::size_t b = begin(n);
    std::size_t e = b;
    while (e < text.size() && text[e] != '\n' && text[e] != '\r') ++e;
    return text.substr(b, e - b);
  }

 private:
  std::size_t size_;
  std::vector<std::size_t> starts_;
};

// One text or code-span literal of a heading.
struct Piece {
  std::string text;
  bool code = false;  // from a code span: its characters are never markup
};

// A heading as the parser reports it.
struct RawHeading {
  int level = 1;
  std::size_t start_line = 1, start_column = 1, end_line = 1;
  int quote_depth = 0;  // enclosing block quotes
  bool opens_quote = false;  // the first line of a block quote's first block
  std::vector<Piece> pieces;
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

RawHeading heading_of(cmark_node* node) {
  RawHeading h;
  h.level = cmark_node_get_heading_level(node);
  h.start_line = static_cast<std::size_t>(std::max(1, cmark_node_get_start_line(node)));
  h.start_column = static_cast<std::size_t>(std::max(1, cmark_node_get_start_column(node)));
  h.end_line = static_cast<std::size_t>(std::max(1, cmark_node_get_end_line(node)));
  for (cmark_node* p = cmark_node_parent(node); p != nullptr; p = cmark_node_parent(p)) {
    if (cmark_node_get_type(p) == CMARK_NODE_BLOCK_QUOTE) ++h.quote_depth;
  }
  cmark_node* parent = cmark_node_parent(node);
  h.opens_quote = parent != nullptr && cmark_node_get_type(parent) == CMARK_NODE_BLOCK_QUOTE &&
                  cmark_node_first_child(parent) == node &&
                  cmark_node_get_start_line(parent) == cmark_node_get_start_line(node);
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(node));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* inline_node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(inline_node);
    if (type != CMARK_NODE_TEXT && type != CMARK_NODE_CODE) continue;
    if (const char* literal = cmark_node_get_literal(inline_node)) {
      h.pieces.push_back(Piece{literal, type == CMARK_NODE_CODE});
    }
  }
  return h;
}

std::vector<RawHeading> parse_raw(std::string_view text) {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_SOURCEPOS | CMARK_OPT_FOOTNOTES));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  std::vector<RawHeading> out;
  if (!doc) return out;
  // Headings sit in container blocks only, so paragraphs, code, HTML and
  // tables are passed over whole, without visiting their inlines.
  auto advance = [&](cmark_node* n) -> cmark_node* {
    for (; n != doc.get(); n = cmark_node_parent(n)) {
      if (cmark_node* next = cmark_node_next(n)) return next;
    }
    return nullptr;
  };
  for (cmark_node* node = cmark_node_first_child(doc.get()); node != nullptr;) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM ||
        type == CMARK_NODE_FOOTNOTE_DEFINITION) {
      if (cmark_node* child = cmark_node_first_child(node)) {
        node = child;
        continue;
      }
    } else if (type == CMARK_NODE_HEADING) {
      out.push_back(heading_of(node));
    }
    node = advance(node);
  }
  // The parser moves footnote definitions to the end of the document.
  std::stable_sort(out.begin(), out.end(), [](const RawHeading& a, const RawHeading& b) {
    return a.start_line != b.start_line ? a.start_line < b.start_line : a.start_column < b.start_column;
  });
  return out;
}

bool only_spaces(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

// End of the metadata block that opens `body` ("---" closed by "---" or
// "...", or "+++" closed by "+++"; the delimiter lines hold nothing else but
// trailing spaces; the first line inside is not blank; the block is closed
// and not empty), or 0 when there is none.
std::size_t metadata_block_end(std::string_view body, const Lines& lines) {
  const std::string_view first = lines.content(body, 1);
  if (first.size() < 3 || !(first.starts_with("---") || first.starts_with("+++")) || !only_spaces(first.substr(3))) {
    return 0;
  }
  const bool pluses = first[0] == '+';
  auto closes = [&](std::string_view line) {
    if (line.size() < 3 || !only_spaces(line.substr(3))) return false;
    const std::string_view mark = line.substr(0, 3);
    return pluses ? mark == "+++" : (mark == "---" || mark == "...");
  };
  if (lines.count() < 2) return 0;
  const std::string_view second = lines.content(body, 2);
  if (std::all_of(second.begin(), second.end(), [](char c) { return c == ' ' || c == '\t'; })) return 0;
  if (closes(second)) return 0;
  for (std::size_t n = 3; n <= lines.count(); ++n) {
    if (closes(lines.content(body, n))) return lines.begin(n + 1);
  }
  return 0;
}

// Replaces [from, to) of `text` by spaces, keeping line endings, so that
// offsets and line numbers stay as they were.
void blank_out(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') text[i] = ' ';
  }
}

// Number of opening '#' when an ATX heading starts at `pos`, else 0. An ATX
// opening line cannot continue a paragraph, so a heading that starts with
// one is an ATX heading.
std::size_t atx_marker(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && n < 7 && line[n] == '#') ++n;
  if (n == 0 || n > 6) return 0;
  if (n < line.size() && line[n] != ' ' && line[n] != '\t') return 0;
  return n;
}

// The trailing attribute block of an ATX heading line that starts at its
// marker: the last "{" ... "}" at the end of the line (trailing spaces and
// tabs aside) with no "{", "}", "<", ">" or "\" inside. Offsets within
// `line`; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> attribute_block(std::string_view line, std::size_t marker) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end == 0 || line[end - 1] != '}') return {0, 0};
  for (std::size_t i = end - 1; i > marker; --i) {
    const char c = line[i - 1];
    if (c == '{') return {i - 1, end};
    if (c == '}' || c == '<' || c == '>' || c == '\\') break;
  }
  return {0, 0};
}

// Length of a block-quote alert tag ("[!NOTE]", "[!TIP]", "[!IMPORTANT]",
// "[!WARNING]" or "[!CAUTION]" in any ASCII case) that fills `line` but for
// trailing spaces and tabs, or 0.
std::size_t alert_tag(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  const std::string tag = util::ascii_lowercase(line.substr(0, end));
  for (const char* known : {"[!note]", "[!tip]", "[!important]", "[!warning]", "[!caution]"}) {
    if (tag == known) return end;
  }
  return 0;
}

// Visual column (0-based, tab stops of 4) of byte `pos` within `line`.
std::size_t visual_column(std::string_view line, std::size_t pos) {
  std::size_t col = 0;
  for (std::size_t i = 0; i < pos && i < line.size(); ++i) col = line[i] == '\t' ? (col / 4 + 1) * 4 : col + 1;
  return col;
}

// True when `line`, after `quote_depth` block-quote markers and indentation
// of at most three columns beyond `start_column`, is a run of "=" or "-"
// followed only by spaces or tabs.
bool is_underline(std::string_view line, int quote_depth, std::size_t start_column) {
  std::size_t i = 0, col = 0;
  int quotes = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      ++col;
    } else if (c == '\t') {
      col = (col / 4 + 1) * 4;
    } else if (c == '>') {
      ++quotes;
      ++col;
    } else {
      break;
    }
  }
  if (quotes != quote_depth || col > start_column + 3 || i == line.size()) return false;
  const char mark = line[i];
  if (mark != '=' && mark != '-') return false;
  while (i < line.size() && line[i] == mark) ++i;
  for (; i < line.size(); ++i) {
    if (line[i] != ' ' && line[i] != '\t') return false;
  }
  return true;
}

// The line of a setext heading's underline. The parser's end line is no
// guide: it is the line after the underline whenever more text follows.
// The underline is the first line after the start line that looks like one
// in the heading's own containers (lazy continuation lines and indented
// paragraph lines are neither).
std::size_t underline_line(std::string_view text, const Lines& lines, const RawHeading& h, std::size_t start) {
  const std::size_t first = h.start_line + 1;
  const std::size_t last = std::min(std::max(h.end_line, first), lines.count());
  const std::size_t start_col = visual_column(lines.content(text, h.start_line), start - lines.begin(h.start_line));
  for (std::size_t n = first; n <= last; ++n) {
    if (is_underline(lines.content(text, n), h.quote_depth, start_col)) return n;
  }
  return std::max(h.end_line, h.start_line);
}

// A text byte that is markup, not part of a code span.
struct Marked {
  std::string text;
  std::vector<char> code;  // per byte: from a code span
  bool is(std::size_t i, char c) const { return i < text.size() && text[i] == c && !code[i]; }
  void append(const Marked& from, std::size_t b, std::size_t e) {
    text.append(from.text, b, e - b);
    code.insert(code.end(), from.code.begin() + b, from.code.begin() + e);
  }
};

// "[[target]]" gives target, "[[target|label]]" gives label; "![[...]]" the
// same. An empty target is no wiki link; an inner "[[" wins over an outer.
Marked resolve_wiki_links(const Marked& in) {
  Marked out;
  const std::size_t n = in.text.size();
  std::size_t i = 0;
  while (i < n) {
    if (in.is(i, '[') && in.is(i + 1, '[')) {
      std::size_t j = i + 2, pipe = 0;
      bool closed = false;
      for (; j < n; ++j) {
        if (in.is(j, '[')) break;
        if (in.is(j, '|') && pipe == 0) pipe = j;
        if (in.is(j, ']')) {
          closed = in.is(j + 1, ']');
          break;
        }
      }
      const std::size_t target_end = pipe != 0 ? pipe : j;
      if (closed && target_end > i + 2) {
        if (!out.text.empty() && out.text.back() == '!' && !out.code.back()) {
          out.text.pop_back();
          out.code.pop_back();
        }
        if (pipe != 0) {
          out.append(in, pipe + 1, j);
        } else {
          out.append(in, i + 2, j);
        }
        i = j + 2;
        continue;
      }
    }
    out.append(in, i, i + 1);
    ++i;
  }
  return out;
}

bool is_ascii_punct(char c) { return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~'); }

bool is_alnum_before(const std::string& s, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t p = b;
  const char32_t c = util::next_char(s, p);
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return util::is_word_char(c);
}

// Superscript: single carets pair up, first with next; the pair is dropped
// and its content kept. Content made only of punctuation opens only after a
// letter or digit ("H^+^", not "^+^").
std::string drop_superscript_markers(const Marked& in) {
  const std::string& s = in.text;
  std::vector<std::size_t> carets;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (in.is(i, '^') && !(i > 0 && in.is(i - 1, '^')) && !in.is(i + 1, '^')) carets.push_back(i);
  }
  if (carets.size() < 2) return s;
  std::vector<char> drop(s.size(), 0);
  for (std::size_t k = 0; k + 1 < carets.size();) {
    const std::size_t open = carets[k], close = carets[k + 1];
    bool punct_only = true;
    for (std::size_t i = open + 1; i < close && punct_only; ++i) punct_only = is_ascii_punct(s[i]) && !in.code[i];
    if (punct_only && !is_alnum_before(s, open)) {
      ++k;
      continue;
    }
    drop[open] = drop[close] = 1;
    k += 2;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!drop[i]) out += s[i];
  }
  return out;
}

// Byte offset of a heading's first byte. Columns count bytes.
std::size_t start_offset(const Lines& lines, const RawHeading& h, std::size_t size) {
  return std::min(lines.begin(h.start_line) + h.start_column - 1, size);
}

// Line `n` of `text` from byte offset `from` on (which lies on that line).
std::string_view rest_of_line(std::string_view text, const Lines& lines, std::size_t n, std::size_t from) {
  const std::string_view line = lines.content(text, n);
  return line.substr(std::min(from - std::min(from, lines.begin(n)), line.size()));
}

std::string heading_text(const std::vector<Piece>& pieces) {
  Marked joined;
  bool markup = false;
  for (const Piece& p : pieces) {
    joined.text += p.text;
    joined.code.insert(joined.code.end(), p.text.size(), p.code ? 1 : 0);
    if (!p.code && p.text.find_first_of("[^") != std::string::npos) markup = true;
  }
  if (!markup) return std::string(util::trim(joined.text));
  return std::string(util::trim(drop_superscript_markers(resolve_wiki_links(joined))));
}

}  // namespace

std::vector<HeadingSpan> parse_headings(std::string_view body) {
  // The parser reads `text`, which differs from `body` only in bytes turned
  // into spaces, so offsets and lines carry over unchanged.
  std::string patched;
  std::string_view text = body;
  const Lines lines(body);
  if (const std::size_t meta_end = metadata_block_end(body, lines); meta_end > 0) {
    patched.assign(body);
    blank_out(patched, 0, meta_end);
    text = patched;
  }
  std::vector<RawHeading> raw = parse_raw(text);

  // Markup the parser would take for heading text is blanked, and the body
  // parsed again: an attribute block is cut off before inline parsing (so
  // nothing in it can open a code span or emphasis), and an alert tag on a
  // block quote's first line is no paragraph text that an underline below
  // could make a heading.
  bool blanked = false;
  for (const RawHeading& h : raw) {
    const std::size_t start = start_offset(lines, h, body.size());
    const std::string_view from_start = rest_of_line(text, lines, h.start_line, start);
    std::size_t b = 0, e = 0;
    if (const std::size_t marker = atx_marker(from_start); marker > 0) {
      std::tie(b, e) = attribute_block(from_start, marker);
    } else if (h.opens_quote) {
      e = alert_tag(from_start);
    }
    if (e == 0) continue;
    if (patched.empty()) patched.assign(body);
    blank_out(patched, start + b, start + e);
    text = patched;
    blanked = true;
  }
  if (blanked) raw = parse_raw(text);

  std::vector<HeadingSpan> out;
  out.reserve(raw.size());
  for (const RawHeading& h : raw) {
    HeadingSpan span;
    span.level = h.level;
    // Before a heading's first byte there are only container markers and
    // indentation, so the parser's replacement of NUL bytes (which
    // lengthens a line) cannot shift it.
    span.start = start_offset(lines, h, body.size());
    const std::size_t last_line = atx_marker(rest_of_line(text, lines, h.start_line, span.start)) > 0
                                      ? h.start_line
                                      : underline_line(text, lines, h, span.start);
    span.end = std::max(lines.begin(last_line + 1), span.start);
    span.text = heading_text(h.pieces);
    out.push_back(std::move(span));
  }
  return out;
}

}  // namespace quarnel::index
