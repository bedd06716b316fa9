#include "index/markdown_headings.hpp"

#include <gtest/gtest.h>

namespace quarnel::index {
namespace {

TEST(ParseHeadings, TakesTheTextOfTextAndCodeOnly) {
  struct Case {
    const char* markdown;
    const char* text;
  };
  const Case cases[] = {
      {"# Use `code`, *emph*, [link](u) and ![alt](i.png)", "Use code, emph, link and alt"},
      {"# Tom &amp; Jerry", "Tom & Jerry"},
      {"# a <b>bold</b> c", "a bold c"},
      {"# Ref[^1]\n\n[^1]: note", "Ref"},
      {"# ~~gone~~ text", "gone text"},
      {"Line one\nline two\n===", "Line oneline two"},
      {"# Title {#id .cls}", "Title"},
      {"# Spaced { #id }  ", "Spaced"},
      {"# H1 # {#id1}", "H1"},
      {"## Keep {} {}", "Keep {}"},
      {"# Title {.a*b* `c}", "Title"},
      {"#### not-attr {#id4} ####", "not-attr {#id4}"},
      {"# Escaped {\\}", "Escaped {}"},
      {"# Tag {<b>}", "Tag {}"},
      {"# {#only}", ""},
      {"Setext {#id}\n===", "Setext {#id}"},
      {"# H~2~O and x^2^", "H2O and x2"},
      {"# ^+^ stays", "^+^ stays"},
      {"# H^+^ and ^^x^^", "H+ and ^^x^^"},
      {"# `a^b^c` code keeps carets", "a^b^c code keeps carets"},
      {"# See [[Page]] and [[Target|the label]]", "See Page and the label"},
      {"# Image ![[dog.png]] [[]] [[|x]] `[[code]]`", "Image dog.png [[]] [[|x]] [[code]]"},
      {"#", ""},
      {"#    ", ""},
      {"> # Quoted", "Quoted"},
      {"- # Listed", "Listed"},
      {"#\tTabbed #", "Tabbed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto headings = parse_headings(c.markdown);
    ASSERT_EQ(headings.size(), 1u);
    EXPECT_EQ(headings[0].text, c.text);
  }
}

TEST(ParseHeadings, SpansRunFromTheMarkerToTheNextLine) {
  struct Case {
    const char* markdown;
    int level;
    std::size_t start, end;
  };
  const Case cases[] = {
      {"# A\nbody", 1, 0, 4},
      {"   ### A\n", 3, 3, 9},
      {"\xEF\xBB\xBF# A\n", 1, 3, 7},
      {"Foo\n===\nx", 1, 0, 8},
      {"Foo\n---", 2, 0, 7},
      {"Foo\r\n===\r\nx", 1, 0, 10},
      {"Foo\r===\rx", 1, 0, 8},
      {"   Foo\n---\nx\n", 2, 3, 11},
      {"> Foo\n> ---\nbar", 2, 2, 12},
      {"> Foo\n===\n> ---\nz", 2, 2, 16},           // "===" is a lazy line of the paragraph
      {"Foo\n    ===\n---\nabc", 2, 0, 16},          // an indented "===" is paragraph text
      {"- item\n\n  Foo\n  ---\n  x\n", 2, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto headings = parse_headings(c.markdown);
    ASSERT_EQ(headings.size(), 1u);
    EXPECT_EQ(headings[0].level, c.level);
    EXPECT_EQ(headings[0].start, c.start);
    EXPECT_EQ(headings[0].end, c.end);
  }
}

TEST(ParseHeadings, NoHeadingsInsideAnOpeningMetadataBlock) {
  const auto plus = parse_headings("+++\ntoml = 1\nTitle\n---\n+++\n# Real\n");
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].text, "Real");
  EXPECT_EQ(plus[0].start, 27u);
  const auto dots = parse_headings("---\nkey: v\nTitle\n===\n...\nText\n---\n");
  ASSERT_EQ(dots.size(), 1u);  // "Text" over "---" after the block
  EXPECT_EQ(dots[0].text, "Text");
  // Not metadata blocks: a blank first line, no closing line, not at the start.
  EXPECT_EQ(parse_headings("---\n\ntitle\n---\n").size(), 1u);
  EXPECT_EQ(parse_headings("---\ntitle\n===\n").size(), 1u);
  EXPECT_EQ(parse_headings("x\n\n---\ntitle\n---\n").size(), 1u);
}

TEST(ParseHeadings, AlertTagsAreNoHeadingText) {
  const auto alert = parse_headings("> [!Note]  \n> Title\n> ---\n");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].text, "Title");
  EXPECT_EQ(alert[0].start, 14u);
  EXPECT_TRUE(parse_headings("> [!WARNING]\n> ---\n").empty());  // a thematic break then
  const auto unknown = parse_headings("> [!Hello]\n> ---\n");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].text, "[!Hello]");
}

TEST(ParseHeadings, KeepsDocumentOrderAroundFootnoteDefinitions) {
  const auto headings = parse_headings("x[^1]\n\n[^1]: Note\n    # In note\n\n# Later\n");
  ASSERT_EQ(headings.size(), 2u);
  EXPECT_EQ(headings[0].text, "In note");
  EXPECT_EQ(headings[0].start, 22u);
  EXPECT_EQ(headings[1].text, "Later");
}

TEST(ParseHeadings, IgnoresCodeAndKeepsReplacedNulBytes) {
  EXPECT_TRUE(parse_headings("```\n# not\n```\n\n    # indented code\n").empty());
  const auto nul = parse_headings(std::string("# a\0b\nx", 8));
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0].text, "a\uFFFD" "b");
  EXPECT_EQ(nul[0].end, 6u);
}

}  // namespace
}  // namespace quarnel::index
