#include "index/markdown_headings.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/unicode.hpp"

// The C side of the Rust library in markdown_parser/ (src/lib.rs).
extern "C" {
struct QuarnelHeadingList;
struct QuarnelHeading {
  std::uint32_t level;
  std::size_t start, end;
  std::size_t text_begin, text_end;
};
QuarnelHeadingList* quarnel_md_parse_headings(const char* body, std::size_t len, std::size_t segment_bytes);
std::size_t quarnel_md_headings_count(const QuarnelHeadingList* list);
const QuarnelHeading* quarnel_md_headings_items(const QuarnelHeadingList* list);
const char* quarnel_md_headings_text(const QuarnelHeadingList* list);
void quarnel_md_headings_free(QuarnelHeadingList* list);
}

namespace quarnel::index {
namespace {

struct ListFree {
  void operator()(QuarnelHeadingList* list) const { quarnel_md_headings_free(list); }
};

}  // namespace

std::vector<HeadingSpan> parse_headings(std::string_view body) { return parse_headings(body, 0); }

std::vector<HeadingSpan> parse_headings(std::string_view body, std::size_t segment_bytes) {
  std::vector<HeadingSpan> out;
  // Null only for text that is not UTF-8, or should the parser ever fail:
  // the body then has no headings and stays one section.
  const std::unique_ptr<QuarnelHeadingList, ListFree> list(quarnel_md_parse_headings(body.data(), body.size(), segment_bytes));
  if (!list) return out;
  const std::size_t count = quarnel_md_headings_count(list.get());
  const QuarnelHeading* items = quarnel_md_headings_items(list.get());
  const std::string_view texts(quarnel_md_headings_text(list.get()),
                               count == 0 ? 0 : items[count - 1].text_end);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const QuarnelHeading& h = items[i];
    HeadingSpan span;
    span.level = static_cast<int>(h.level);
    span.start = h.start;
    span.end = h.end;
    span.text = std::string(util::trim(texts.substr(h.text_begin, h.text_end - h.text_begin)));
    out.push_back(std::move(span));
  }
  return out;
}

}  // namespace quarnel::index
