/*
 * Tests parse_headings, which scans markdown and returns each heading as a HeadingSpan holding its
 * level, the byte offsets where it starts and ends in the text as given, and its plain text. The
 * cases cover how inline markup reduces to text, where spans begin and end, opening metadata
 * blocks, alerts, footnotes, definition lists, wiki links, superscript, lone carriage returns and
 * NUL bytes. texts_of and expect_texts compare texts only. The last test checks that parsing in
 * segments of a given size finds the same spans as one parse of the whole text.
 */
#include "index/markdown_headings.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarnel::index {
namespace {

TEST(ParseHeadings, TakesTheTextOfTextAndCodeOnly) {
  struct Case {
    const char* markdown;
    const char* text;
  };
  // Text keeps only literal characters and code: markup, link targets and footnote references go,
  // entities are decoded, and setext lines are joined with nothing between them. A trailing brace
  // group is an attribute block and is removed, even after a closing run of #s. A group followed
  // by a closing run, one with an escaped brace, or one holding a tag stays as text. Of two empty
  // groups, only the last is removed.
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
      {"Setext {#id}\n===", "Setext"},
      {"#", ""},
      {"#    ", ""},
      {"> # Quoted", "Quoted"},
      {"- # Listed", "Listed"},
      {"#\tTabbed #", "Tabbed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto headings = parse_headings(c.markdown);
    // ASSERT returns from the whole test, so a miscount stops the remaining cases and headings[0]
    // is never read out of range.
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
  // start is where the heading's first line begins after indentation and container markers. end is
  // just past the line ending of its last line (the underline for setext), or the text's end. In
  // the list case, "- item\n\n" takes 8 bytes and two spaces of item indent put Foo at 10; its
  // underline line ends at 20.
  const Case cases[] = {
      {"# A\nbody", 1, 0, 4},
      {"   ### A\n", 3, 3, 9},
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
  // The +++ block takes 4 + 9 + 6 + 4 + 4 = 27 bytes, so # Real starts at 27; Title over ---
  // inside the block is no heading.
  const auto plus = parse_headings("+++\ntoml = 1\nTitle\n---\n+++\n# Real\n");
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_EQ(plus[0].text, "Real");
  EXPECT_EQ(plus[0].start, 27u);
  // A --- block may also close with ..., after which Text over --- is a setext heading.
  const auto dots = parse_headings("---\nkey: v\nTitle\n===\n...\nText\n---\n");
  ASSERT_EQ(dots.size(), 1u);  // "Text" over "---" after the block
  EXPECT_EQ(dots[0].text, "Text");
  // Not metadata blocks: a blank first line, no closing line.
  EXPECT_EQ(parse_headings("---\n\ntitle\n---\n").size(), 1u);
  EXPECT_EQ(parse_headings("---\ntitle\n===\n").size(), 1u);
}

TEST(ParseHeadings, AlertTagsAreNoHeadingText) {
  // A recognized alert tag is dropped from the text: "> [!Note]  \n" is 12 bytes, and "> " more
  // puts Title at 14.
  const auto alert = parse_headings("> [!Note]  \n> Title\n> ---\n");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].text, "Title");
  EXPECT_EQ(alert[0].start, 14u);
  // With nothing after the tag, the --- under it is a thematic break and there is no heading. An
  // unknown tag such as [!Hello] stays as heading text.
  EXPECT_TRUE(parse_headings("> [!WARNING]\n> ---\n").empty());  // a thematic break then
  const auto unknown = parse_headings("> [!Hello]\n> ---\n");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].text, "[!Hello]");
}

TEST(ParseHeadings, KeepsDocumentOrderAroundFootnoteDefinitions) {
  // The heading in the footnote stays between its neighbours: "# Early\n\n" is 9 bytes and "[^1]:
  // " 6 more, so it starts at 15, and its 10-byte line ends at 25.
  const auto headings = parse_headings("# Early\n\n[^1]: # In note\n\nx[^1]\n\n# Later\n");
  ASSERT_EQ(headings.size(), 3u);
  EXPECT_EQ(headings[1].text, "In note");
  EXPECT_EQ(headings[1].start, 15u);
  EXPECT_EQ(headings[1].end, 25u);
  EXPECT_EQ(headings[2].text, "Later");
}

TEST(ParseHeadings, IgnoresCode) {
  // Neither a fenced # line nor a four-space-indented one is a heading.
  EXPECT_TRUE(parse_headings("```\n# not\n```\n\n    # indented code\n").empty());
}

// The texts of the headings of `markdown`, in order.
std::vector<std::string> texts_of(std::string_view markdown) {
  std::vector<std::string> texts;
  for (const HeadingSpan& h : parse_headings(markdown)) texts.push_back(h.text);
  return texts;
}

struct TextsCase {
  std::string markdown;
  std::vector<std::string> texts;
};

void expect_texts(const std::vector<TextsCase>& cases) {
  for (const TextsCase& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(texts_of(c.markdown), c.texts);
  }
}

TEST(ParseHeadings, FormsSuperscriptAndSubscriptOnlyFromTheirDelimiters) {
  // A caret or tilde pair forms superscript or subscript only as flanking delimiter runs outside a
  // word. Single carets in version ranges, spaced carets and H~2~O stay as written, escaped
  // delimiters stay literal, and code keeps its carets. A doubled caret pair still forms one, a
  // doubled tilde pair is strikethrough, and either way the delimiters go while the enclosed text
  // stays.
  expect_texts({
      {"### Caret Ranges ^1.2.3 ^0.2.5 ^0.0.4\n", {"Caret Ranges ^1.2.3 ^0.2.5 ^0.0.4"}},
      {"# 2 ^ 3 ^ 4\n", {"2 ^ 3 ^ 4"}},
      {"# x^2 and y^3\n", {"x^2 and y^3"}},
      {"# \\^b\\^\n", {"^b^"}},
      {"# ^a^b\n", {"^a^b"}},
      {"# H~2~O and x^2^\n", {"H~2~O and x^2^"}},  // no delimiter run inside a word
      {"# a ^sup^ b\n", {"a sup b"}},
      {"# x ^a b^ y\n", {"x a b y"}},
      {"# ^+^ and H^+^\n", {"+ and H^+^"}},
      {"# ^^x^^\n", {"x"}},
      {"# ~sub~ and ~~strike~~\n", {"sub and strike"}},
      {"# ~/path and ~user\n", {"~/path and ~user"}},
      {"# \\~a\\~ x\n", {"~a~ x"}},
      {"# `a^b^c` code\n", {"a^b^c code"}},
      {"Caret ^1.0\n===\n", {"Caret ^1.0"}},
  });
}

TEST(ParseHeadings, ReadsDefinitionLists) {
  // A line starting with a colon after a term opens a definition, even after a blank line or with
  // no space after the colon. Its text continues lazily, so a --- below it is a thematic break
  // rather than an underline. A four-space line after a blank is the definition's next block, not
  // code.
  expect_texts({
      {"Other\n: definition text\n---\nafter\n", {}},   // a term, then a thematic break
      {"Term\n: # Heading in def\n", {"Heading in def"}},
      {"Term\n: def\n\n    # deeper\n", {"deeper"}},     // the definition's second block
      {"Term\n: def\n# after\n", {"after"}},
      {"Term\n\n: def\nTitle\n---\n", {}},             // lazy lines of the definition
      {"Term after a blank\n\n:no space\n---\n", {}},     // still a definition
  });
}

TEST(ParseHeadings, ReadsFootnotesInTheOlderDialect) {
  // An unindented line after a footnote definition continues it, so a setext heading can span both
  // lines; a # line ends it, and four-space text after a blank inside it is code. Footnote
  // references are dropped from heading text whether or not they are defined, and [^] is no
  // reference.
  expect_texts({
      {"[^n]: # Note heading\n", {"Note heading"}},  // defined, never referenced
      {"# Title[^9]\n", {"Title"}},                  // referenced, never defined
      {"# Ref[^1] x\n\n[^1]: n\n", {"Ref x"}},
      {"Setext[^2]\n===\n", {"Setext"}},
      {"[^1]: first\nsecond\n===\n", {"firstsecond"}},  // an unindented line continues it
      {"[^1]: first\n# after\n", {"after"}},
      {"[^n]: Note\n\n    # Indented\n", {}},        // code inside the definition
      {"# [^]\n", {"[^]"}},
  });
}

TEST(ParseHeadings, ReadsWikiLinksWithEscapesAndReferences) {
  // A wiki link shows its target, or the label after the bar. Image links show their target. Empty
  // links, escaped ones and one closed by an escaped bracket stay literal. Reference links resolve
  // only when defined, here below the heading; an undefined [x][] stays as written.
  expect_texts({
      {"# See [[Page]] and [[Target|the label]]\n", {"See Page and the label"}},
      {"# a \\[\\[b\\]\\] c\n", {"a [[b]] c"}},
      {"# \\[[x]]\n", {"[[x]]"}},
      {"# [[x\\]]\n", {"[[x]]"}},
      {"# see [[x]]\n\n[x]: /u\n", {"see x"}},
      {"# [[x|y]]\n\n[x]: /u\n", {"y"}},
      {"# [[a\\|b]] c\n", {"b c"}},
      {"# [[a|b\\]]\n", {"[[a|b]]"}},
      {"# Image ![[dog.png]] [[]] [[|x]] `[[code]]`\n", {"Image dog.png [[]] [[|x]] [[code]]"}},
      {"# [x] y\n\n[x]: /u\n", {"x y"}},
      {"# [x][] y\n", {"[x][] y"}},
  });
}

TEST(ParseHeadings, StartsSetextSpansAfterReferenceDefinitions) {
  struct Case {
    const char* markdown;
    std::size_t count;  // headings
    std::size_t start, end;
  };
  // A reference definition is not part of the paragraph, so a setext span starts after the
  // definitions before it: "[a]: /u\n" is 8 bytes, so Title starts at 8, and a definition whose
  // title sits on its next line ends at 22. An underline indented four spaces or a tab is
  // paragraph text; three spaces still make an underline.
  const Case cases[] = {
      {"[a]: /u\nTitle\n=====\n", 1, 8, 20},
      {"[a]: /u\n[b]: /v\nT\n---\n", 1, 16, 22},
      {"> [a]: /u\n> T\n> ---\n", 1, 12, 20},
      {"[a]:\n/u\nT\n==\n", 1, 8, 13},
      {"Para\n\n[a]: /u\n\"title\"\nT\n==\n", 1, 22, 27},
      {"Title\n    ====\n", 0, 0, 0},  // an underline indented four or more is paragraph text
      {"Title\n\t===\n", 0, 0, 0},
      {"A\nB\n    ---\n", 0, 0, 0},
      {"Title\n   ===\n", 1, 0, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto headings = parse_headings(c.markdown);
    ASSERT_EQ(headings.size(), c.count);
    // With no heading expected, there is no span to check.
    if (c.count == 0) continue;
    EXPECT_EQ(headings[0].start, c.start);
    EXPECT_EQ(headings[0].end, c.end);
  }
}

TEST(ParseHeadings, EndsLinesAtLoneCarriageReturns) {
  // A lone \r ends a line wherever a \n would, for headings, fences, underlines, quotes, list
  // items and metadata blocks alike.
  expect_texts({
      {"# Title\r\rSome text about keys.\r\r## Part two\r\rMore text.\r", {"Title", "Part two"}},
      {"# A\rbody\r## B\rx\n", {"A", "B"}},
      {"# A\r\nx\r# B\ny\r\n## C\rz", {"A", "B", "C"}},  // mixed line ends
      {"Title\r===\rtext\r---\r", {"Title", "text"}},
      {"```\r# not\r```\r# yes\r", {"yes"}},
      {"> # Quoted\r> text\r\rafter\r---\r", {"Quoted", "after"}},
      {"- a\r\r  # In item\r", {"In item"}},
      {"Para\r# Interrupts\r", {"Interrupts"}},
      {"---\rkey: v\r# hidden\r---\r# After\r", {"After"}},  // an opening metadata block
      {"# Only\r\r\r", {"Only"}},
  });
  // Offsets are those of the text as given.
  const auto spans = parse_headings("# A\rbody\r## B\rx");
  // The first span ends after its \r at 4, "body\r" runs to 9 where ## B starts, and the \r after
  // it puts the end at 14.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].end, 4u);
  EXPECT_EQ(spans[1].start, 9u);
  EXPECT_EQ(spans[1].end, 14u);
}

TEST(ParseHeadings, OpensMetadataBlocksOnlyOnTheFirstLine) {
  // Only a fence on the very first line, unindented and outside any container, opens a metadata
  // block; it may carry trailing spaces but must be exactly three characters. Elsewhere --- is a
  // thematic break or a setext underline, and +++ is paragraph text. A --- block closes at --- or
  // at ....
  expect_texts({
      {"para\n\n---\n# Mid\n---\nafter\n", {"Mid"}},
      {"para\n\n+++\n# Mid\n+++\nafter\n", {"Mid"}},
      {"x\n\n---\ntitle\n---\n", {"title"}},  // a setext underline
      {"x\n\n+++\ntitle\n+++\n", {}},         // paragraph text
      {"# A\n---\nkey: v\n---\n# B\n", {"A", "key: v", "B"}},
      {"x\n\n---\nk\n...\n# H\n", {"H"}},
      {"\n---\nk\n# h\n---\n", {"h"}},  // after a blank line
      {" ---\nk\n# h\n---\n", {"h"}},   // indented
      {"> ---\n> k\n> # h\n> ---\n", {"h"}},
      {"- ---\n  # h\n  ---\n", {"h"}},
      {"---\nkey: v\n# hidden\n---\n# After\n", {"After"}},
      {"+++\n# hidden\n+++\n# After\n", {"After"}},
      {"---\r\nk\r\n# hidden\r\n---\r\n# After\r\n", {"After"}},
      {"---  \nk\n# hidden\n...  \nText\n---\n", {"Text"}},
      {"---\nk\n# hidden\n---\n---\n# x\n---\n", {"x"}},  // a second block is ordinary
      {"----\nk\n# h\n---\n", {"h"}},                        // four dashes open nothing
      {"---\nk\n# h\n----\n", {"h"}},                        // nor close
  });
}

TEST(ParseHeadings, DropsAtxClosingRunsBesideTabs) {
  // A closing run of #s is stripped when a space or tab precedes it and only spaces or tabs
  // follow. Only one run goes, an escaped # is text, a backslash before a tab escapes nothing, and
  // a run touching other text stays.
  expect_texts({
      {"# a #\t", {"a"}},
      {"#\tTab\tHead\t#", {"Tab\tHead"}},
      {"# b\t##\t", {"b"}},
      {"## f\t##   \t ", {"f"}},
      {"# d\t#\t#", {"d\t#"}},  // one closing run only
      {"# e # #", {"e #"}},
      {"# c \\#", {"c #"}},       // an escaped sign is text
      {"# c\t\\##", {"c\t##"}},
      {"# i\\\t#", {"i\\"}},
      {"# h\t#x", {"h\t#x"}},
      {"#\t#", {""}},
      {"# #\t\t", {""}},
      {"# g\t# {#id}", {"g"}},
      {"# *em*\t#", {"em"}},
      {"# `code`\t##\t", {"code"}},
      {"> # q\t#\n", {"q"}},
      {"- # l #\t\n", {"l"}},
      {"# j #\t\r\nnext\n", {"j"}},
      {"# k\t#\rnext\r", {"k"}},
  });
}

// A task marker leaves the rest of its line to a paragraph, so a setext
// heading's text may start with what reads as an ATX opener; and any setext
// line may end in '#'s. Neither is cut or stripped, while ATX headings in the
// same containers still are.
TEST(ParseHeadings, AppliesTheAtxLineRulesToAtxHeadingsOnly) {
  // A setext heading's lines are joined with nothing between them, so "## one" and "two" give "##
  // onetwo". An uppercase X and ordered list items mark tasks too.
  expect_texts({
      {"- [ ] ## one\n  two\n  ---\n  body\n", {"## onetwo"}},
      {"- [x] # Foo #\n  ===\n", {"# Foo #"}},
      {"* [ ] ### a ###\n  ---\n", {"### a ###"}},
      {"1. [X] ## one\n   two\n   ===\n", {"## onetwo"}},
      {"- [ ] #\n  ---\n", {"#"}},
      {"- [ ] ####### seven\n  ---\n", {"####### seven"}},
      {"- [ ]\t## tab\t#\n  ---\n", {"## tab\t#"}},
      {"- [ ] ## a {#id}\n  ---\n", {"## a"}},
      {"- [ ] ## one\ntwo #\n  ---\n", {"## onetwo #"}},  // a lazy line
      {"> - [ ] ## q #\n> lazy #\n>   ---\n", {"## q #lazy #"}},
      {"- a\n  - [ ] ## nested\n    ---\n", {"## nested"}},
      {"> > - [ ] # deep #\n> >   ===\n", {"# deep #"}},
      {"Foo #\n===\n", {"Foo #"}},
      {"Foo ##\nbar #\n---\n", {"Foo ##bar #"}},
      {"> Foo #\n> ===\n", {"Foo #"}},
      // ATX headings in the same places.
      {"- [ ] x\n  ## d ##\n", {"d"}},
      {"- # a #\n  ---\n", {"a"}},
      {"> - # b ##\n>   ===\n", {"b"}},
      {"- a\n  - ### c ###\n    two\n", {"c"}},
      {"1. ## g\t#\n", {"g"}},
  });
}

TEST(ParseHeadings, ReplacesNulWithTheReplacementCharacter) {
  using std::string_literals::operator""s;
  // The s suffix keeps each NUL in the string; a plain literal converted to std::string would end
  // at it. Each NUL, and the entity &#0;, becomes U+FFFD in the text.
  expect_texts({
      {"# a\0b\nx"s, {"a\uFFFDb"}},
      {"# \0\n"s, {"\uFFFD"}},
      {"Set\0ext\n===\n"s, {"Set\uFFFDext"}},
      {"# `c\0d` [l\0](u)\n"s, {"c\uFFFDd l\uFFFD"}},
      {"# x &#0; y\n"s, {"x \uFFFD y"}},
      {"# t\0 #\t\n"s, {"t\uFFFD"}},
      {"# a*\0*b\n"s, {"a*\uFFFD*b"}},  // U+FFFD is punctuation to emphasis
  });
  // Offsets are those of the text as given.
  const auto spans = parse_headings("# a\0b\nx\0\0\n# B\0\n"s);
  // Spans count each original NUL as one byte, not as the three-byte replacement: "# a\0b\n" ends
  // at 6, "x\0\0\n" runs to 10, and "# B\0\n" to 15.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].end, 6u);
  EXPECT_EQ(spans[1].start, 10u);
  EXPECT_EQ(spans[1].end, 15u);
}

// Documents glued from blocks that may stay open across blank lines (fences,
// HTML, metadata blocks, lists, definitions, footnotes) and from references
// defined after their use: a parse in small segments must find exactly the
// headings of a parse in one piece.
TEST(ParseHeadings, FindsTheSameHeadingsInSegments) {
  // The fragments leave fences, comments, HTML, metadata blocks, lists, quotes, definitions and
  // footnotes open, and they mix line endings. The lone NUL is built with std::string(1, '\0')
  // because a "\0" literal would convert to an empty string.
  const std::vector<std::string> fragments = {
      "Para text\n\n", "Text\n===\n", "# H [ref] and [Other]\n", "\n", "Lazy line\n", "    indented\n",
      "```\ncode\n\nStill code\n# not a heading\n", "```\n", "~~~\n\nx\n", "<!--\n\nText\n# inside\n",
      "-->\n", "<div>\n\nText\n</div>\n", "---\n", "---\nkey: v\n\nText\n# hidden?\n", "...\n", "+++\n",
      "+++\nx\n\nText\n", "[ref]: /u\n\n", "[other]:\n/v\n\n", "- item\n\nText after\n", "- item\n\n  more\n",
      "> quote\n\nText\n", "> Q\n> ---\n\n", "Term\n: def\n\nText\n: more\n\n", ": # In def\n\n",
      "[^1]: note\n\nText\n", "[^2]: # Note\n", "| a | b |\n|---|---|\n| c | d |\n\n", "Text ---\n",
      "Setext\n---\n\n", "T\n    ===\n\n", "# ^sup^ [[wiki|label]] [[ref]]\n\n", "Term\n\n: def\n",
      "  : # Colon\n", "  [ref]: /w\n", "[x]: /u\n: # Def\n", "*emph* `code` <b>\n", "1. one\n\n",
      "Text\r", "\r", "# CR #\t\r", "x\r---\r\r", "\r\n", "# tab\t#\n", std::string(1, '\0'),
      "- [ ] ## Task #\n  two\n  ---\n\n", "# Closed\n\n\n",
  };
  // The fixed texts come first, each with one construct that stays open across many blank lines or
  // defines a reference after its use.
  std::vector<std::string> texts = {
      "# H [ref]\n\nPara\n\nPara\n\n[ref]: /u\n\nMore\n",              // defined in a later segment
      "```\n\nText\n\n# in code\n\nText\n```\n\nText\n# After\n",     // a fence across blank lines
      "---\nkey\n\nText\n\n# in block\n\n...\n\nText\n# After\n",     // a metadata block
      "- a\n\n  b\n\nText\n- c\n\n  # In item\n",
  };
  // mt19937's sequence is fixed by the standard, so seed 11 gives the same texts on every run and
  // platform.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // rng() % 50 yields 0 to 49, so each text has 2 to 51 fragments.
    const int pieces = 2 + static_cast<int>(rng() % 50);
    for (int i = 0; i < pieces; ++i) text += fragments[rng() % fragments.size()];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    // A segment one byte longer than the text parses it in one piece; this is the reference that
    // the segmented parses must match.
    const std::vector<HeadingSpan> whole = parse_headings(text, text.size() + 1);
    for (const std::size_t segment : {1u, 24u, 200u}) {
      SCOPED_TRACE(testing::Message() << "segment " << segment << "\n" << text);
      const std::vector<HeadingSpan> parts = parse_headings(text, segment);
      // ASSERT returns from the whole test, so a count mismatch stops everything before parts or
      // whole is indexed out of range.
      ASSERT_EQ(parts.size(), whole.size());
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].level, whole[i].level);
        EXPECT_EQ(parts[i].start, whole[i].start);
        EXPECT_EQ(parts[i].end, whole[i].end);
        EXPECT_EQ(parts[i].text, whole[i].text);
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::index
