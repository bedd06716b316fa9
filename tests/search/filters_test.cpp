#include "search/filters.hpp"

#include <gtest/gtest.h>

namespace quarnel::search {
namespace {

using nlohmann::json;

store::IndexedChunk chunk(std::string path, std::vector<std::string> headings, json metadata,
                          std::string text = "") {
  store::IndexedChunk c;
  c.source_path = std::move(path);
  c.headings = std::move(headings);
  c.metadata = std::move(metadata);
  c.text = std::move(text);
  return c;
}

SearchFilters by_path(std::string v) { return SearchFilters{std::move(v), std::nullopt, std::nullopt}; }
SearchFilters by_heading(std::string v) { return SearchFilters{std::nullopt, std::move(v), std::nullopt}; }
SearchFilters by_tag(std::string v) { return SearchFilters{std::nullopt, std::nullopt, std::move(v)}; }

struct FilterCase {
  const char* name;
  SearchFilters filters;
  store::IndexedChunk chunk;
  bool passes;
};

TEST(ChunkMatchesFilter, FollowsTheRulesOfEachFilter) {
  const json id = {{"_chunk_id", "0123456789abcdef"}};
  const FilterCase cases[] = {
      {"no filter", SearchFilters{}, chunk("a.md", {}, json::object()), true},
      {"empty texts are no filter", SearchFilters{"", "", ""}, chunk("a.md", {}, json::object()), true},
      {"prefix of a file", by_path("docs/"), chunk("docs/a.md", {}, id), true},
      {"prefix of a nested file", by_path("docs/"), chunk("docs/sub/b.md", {}, id), true},
      {"prefix is case-sensitive", by_path("docs/"), chunk("Docs/a.md", {}, id), false},
      {"prefix is not normalised", by_path("docs/"), chunk("./docs/a.md", {}, id), false},
      {"prefix equal to the path", by_path("docs/a.md"), chunk("docs/a.md", {}, id), true},
      {"prefix longer than the path", by_path("docs/a.md.bak"), chunk("docs/a.md", {}, id), false},
      {"heading substring, ASCII case folded", by_heading("Install"),
       chunk("a.md", {"Guide", "Installation Steps"}, id), true},
      {"no headings, even when the text has the word", by_heading("Install"),
       chunk("a.md", {}, id, "Install it"), false},
      {"only ASCII letters fold", by_heading("\u00dcber"), chunk("a.md", {"\u00fcber uns"}, id), false},
      {"non-ASCII letters match themselves", by_heading("\u00dcBER"), chunk("a.md", {"\u00dcber uns"}, id), true},
      {"headings are not joined", by_heading("Guide Install"), chunk("a.md", {"Guide", "Install"}, id), false},
      {"tags string segments trimmed and folded", by_tag("Release"),
       chunk("a.md", {}, {{"tags", "alpha, release ,beta"}}), true},
      {"tags string segment must equal the needle", by_tag("rel"),
       chunk("a.md", {}, {{"tags", "alpha, release ,beta"}}), false},
      {"tags array strings are not trimmed", by_tag("release"), chunk("a.md", {}, {{"tags", {" release "}}}), false},
      {"tags array strings fold case", by_tag("release"), chunk("a.md", {}, {{"tags", {"x", "RELEASE"}}}), true},
      {"tags array number", by_tag("2024"), chunk("a.md", {}, {{"tags", {2024}}}), true},
      {"tags number alone is neither string nor array", by_tag("2024"), chunk("a.md", {}, {{"tags", 2024}}), false},
      {"tags number alone, another top-level string matches", by_tag("2024"),
       chunk("a.md", {}, {{"tags", 2024}, {"year", "2024"}}), true},
      {"tags array boolean", by_tag("true"), chunk("a.md", {}, {{"tags", {false, true}}}), true},
      {"tags array null", by_tag("null"), chunk("a.md", {}, {{"tags", {nullptr}}}), true},
      {"tags array nested array as compact JSON", by_tag("[1,2]"), chunk("a.md", {}, {{"tags", {{1, 2}}}}), true},
      {"needle with a leading space never equals a trimmed segment", by_tag(" release"),
       chunk("a.md", {}, {{"tags", "alpha, release"}}), false},
      {"needle with a leading space equals an untrimmed array string", by_tag(" release"),
       chunk("a.md", {}, {{"tags", {" release"}}}), true},
      {"any top-level string value", by_tag("release"), chunk("a.md", {}, {{"status", "release"}}), true},
      {"strings nested in objects do not count", by_tag("release"),
       chunk("a.md", {}, {{"extra", {{"status", "release"}}}}), false},
      {"strings nested in other arrays do not count", by_tag("release"),
       chunk("a.md", {}, {{"labels", {"release"}}}), false},
      {"top-level value compared whole", by_tag("release"), chunk("a.md", {}, {{"status", "pre-release"}}), false},
      {"the chunk id is a top-level string", by_tag("0123456789ABCDEF"), chunk("a.md", {}, id), true},
      {"empty metadata fails every tag", by_tag("release"), chunk("a.md", {}, json::object()), false},
      {"all active filters must pass", SearchFilters{"docs/", "Install", std::nullopt},
       chunk("docs/a.md", {"Usage"}, id), false},
      {"all active filters pass", SearchFilters{"docs/", "usage", "0123456789abcdef"},
       chunk("docs/a.md", {"Usage"}, id), true},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(chunk_matches_filter(c.filters, c.chunk), c.passes) << c.name;
  }
}

TEST(FiltersActive, NeedsOneNonEmptyValue) {
  EXPECT_FALSE(filters_active(SearchFilters{}));
  EXPECT_FALSE(filters_active(SearchFilters{"", "", ""}));
  EXPECT_TRUE(filters_active(by_tag(" ")));
}

}  // namespace
}  // namespace quarnel::search
