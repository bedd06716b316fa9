/*
 * Tests for chunk_markdown and estimate_tokens. Each test feeds a markdown string through
 * chunk_markdown and checks the returned chunks: their text, heading paths, consecutive
 * chunk_index values, ids, line spans and metadata. The helpers read the reserved keys from each
 * chunk's own metadata, and store::merged_metadata joins those keys with the front matter shared
 * by every chunk of the file. record_bytes and refusal check the optional size bound, past which
 * chunk_markdown throws an Error instead of returning chunks. A seeded random test glues fragments
 * together and checks the invariants every result must keep.
 */
#include "index/chunker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "index/front_matter.hpp"
#include "store/schema.hpp"
#include "support/chunk_refusal.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace quarnel::index {
namespace {

using nlohmann::json;

// json::at throws when the key is absent, so a chunk missing a reserved key fails the test with an
// exception instead of yielding a default value.
std::string id_of(const Chunk& c) { return c.metadata.at("_chunk_id").get<std::string>(); }
std::uint64_t start_line(const Chunk& c) { return c.metadata.at("_start_line").get<std::uint64_t>(); }
std::uint64_t end_line(const Chunk& c) { return c.metadata.at("_end_line").get<std::uint64_t>(); }

TEST(ChunkMarkdown, SplitsTheElevenLineExampleAtItsHeadings) {
  const std::string text =
      "---\ntitle: Guide\ntags: [a, b]\n---\nIntro text.\n\n# Setup\nInstall it.\n\n## Linux\nRun the script.\n";
  const auto chunks = chunk_markdown("guide.md", text);
  ASSERT_EQ(chunks.size(), 3u);
  struct Row {
    std::vector<std::string> headings;
    std::string text;
    std::uint64_t start, end;
  };
  const Row rows[] = {{{}, "Intro text.", 5, 5},
                      {{"Setup"}, "Setup\n\nInstall it.", 7, 8},
                      {{"Setup", "Linux"}, "Setup > Linux\n\nRun the script.", 10, 11}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].source_path, "guide.md");
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].headings, rows[i].headings);
    EXPECT_EQ(chunks[i].text, rows[i].text);
    EXPECT_EQ(start_line(chunks[i]), rows[i].start);
    EXPECT_EQ(end_line(chunks[i]), rows[i].end);
    const json metadata = store::merged_metadata(chunks[i]);
    EXPECT_EQ(metadata.at("title"), "Guide");
    EXPECT_EQ(metadata.at("tags"), json::array({"a", "b"}));
    // Five keys: the three reserved ones (_chunk_id, _start_line, _end_line) plus title and tags
    // from the front matter.
    EXPECT_EQ(metadata.size(), 5u);
    // The chunks share one front matter and hold only their own keys.
    EXPECT_EQ(chunks[i].front_matter, chunks[0].front_matter);
    EXPECT_EQ(chunks[i].metadata.size(), 3u);
  }
  // Keys are kept in byte order; the JSON text is compact.
  EXPECT_EQ(store::metadata_json(chunks[0]),
            fmt::format(R"({{"_chunk_id":"{}","_end_line":5,"_start_line":5,"tags":["a","b"],"title":"Guide"}})",
                        id_of(chunks[0])));
}

// The id is the first 16 hex digits of a SHA-256 over a version tag, the path, each heading and
// the content, with a NUL byte after each field but the last.
TEST(ChunkMarkdown, HashesPathHeadingsAndContentIntoTheId) {
  const auto chunks = chunk_markdown("a/b.md", "# Top\n## Sub\nBody text\n");
  ASSERT_EQ(chunks.size(), 1u);
  const std::string bytes = std::string("quarnel-chunk-v1") + '\0' + "a/b.md" + '\0' + "Top" + '\0' + "Sub" + '\0' +
                            "Body text";
  EXPECT_EQ(id_of(chunks[0]), util::sha256_hex(bytes).substr(0, 16));
  const auto bare = chunk_markdown("a/b.md", "Body text");
  // With no headings the path is followed by two NULs, so the heading list still contributes its
  // separator.
  const std::string bare_bytes = std::string("quarnel-chunk-v1") + '\0' + "a/b.md" + '\0' + '\0' + "Body text";
  EXPECT_EQ(id_of(bare[0]), util::sha256_hex(bare_bytes).substr(0, 16));
  // The path is part of the hash, so the same body in another file gets another id.
  EXPECT_NE(id_of(chunk_markdown("c.md", "Body text")[0]), id_of(bare[0]));
}

TEST(ChunkMarkdown, GivesNothingForBlankText) {
  EXPECT_TRUE(chunk_markdown("a.md", "").empty());
  // Whitespace here includes U+3000, so a file of only blanks of any kind yields no chunk.
  EXPECT_TRUE(chunk_markdown("a.md", " \n\t\r\n\u3000\n").empty());
  // A valid front matter followed by nothing but a blank line also yields nothing.
  EXPECT_TRUE(chunk_markdown("a.md", "---\ntitle: x\n---\n\n").empty());
}

TEST(ChunkMarkdown, TextWithoutHeadingsIsOneChunk) {
  const auto chunks = chunk_markdown("a.md", "\n\n  Just text.\nMore.\n\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].headings.empty());
  EXPECT_EQ(chunks[0].text, "Just text.\nMore.");
  EXPECT_EQ(start_line(chunks[0]), 1u);  // blank lines before the text do not move it
  EXPECT_EQ(end_line(chunks[0]), 4u);
}

TEST(ChunkMarkdown, KeepsHeadingPathsAcrossLevelJumpsAndEmptyHeadings) {
  const auto chunks = chunk_markdown("a.md",
                                     "# A\n# Skipped\n### C\nc text\n## B\nb text\n"
                                     "#### D\nd text\n#\n### E\ne text\n");
  ASSERT_EQ(chunks.size(), 4u);  // a heading directly followed by another yields nothing
  EXPECT_EQ(chunks[0].headings, (std::vector<std::string>{"Skipped", "C"}));
  EXPECT_EQ(chunks[0].text, "Skipped > C\n\nc text");
  EXPECT_EQ(chunks[1].headings, (std::vector<std::string>{"Skipped", "B"}));
  EXPECT_EQ(chunks[2].headings, (std::vector<std::string>{"Skipped", "B", "D"}));
  // The empty level-1 heading clears every level and adds nothing itself.
  EXPECT_EQ(chunks[3].headings, (std::vector<std::string>{"E"}));
  EXPECT_EQ(chunks[3].text, "E\n\ne text");
  EXPECT_EQ(start_line(chunks[3]), 10u);
}

// A heading inside a block quote or a list item still splits the section, and the container marker
// on the heading's line stays with the previous chunk.
TEST(ChunkMarkdown, SplitsBlockQuotesAndListItemsAtTheirHeadings) {
  const auto quoted = chunk_markdown("a.md", "> before\n> # Inner\n> after\n");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0].text, "> before\n>");  // the marker before the heading stays behind
  EXPECT_EQ(quoted[1].text, "Inner\n\n> after");
  EXPECT_EQ(start_line(quoted[1]), 2u);

  const auto listed = chunk_markdown("a.md", "- item\n- Setext\n  ---\n  body\n");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, "- item\n-");
  EXPECT_EQ(listed[1].text, "Setext\n\nbody");
  EXPECT_EQ(start_line(listed[1]), 2u);
  EXPECT_EQ(end_line(listed[1]), 4u);
}

TEST(ChunkMarkdown, EndsSetextSpansAfterTheUnderline) {
  const auto chunks = chunk_markdown("a.md", "Two\nlines\n=====\nbody\n\n   Indented\n---\nmore\n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "Twolines\n\nbody");
  EXPECT_EQ(end_line(chunks[0]), 4u);
  EXPECT_EQ(chunks[1].text, "Twolines > Indented\n\nmore");
  EXPECT_EQ(start_line(chunks[1]), 6u);
}

TEST(ChunkMarkdown, KeepsWhatPrecedesASetextHeadingInThePreviousSection) {
  struct Expected {
    std::string text;
    std::uint64_t start, end;
  };
  struct Case {
    const char* markdown;
    std::vector<Expected> chunks;
  };
  const Case cases[] = {
      {"Intro\n\n[a]: /u\nTitle\n===\nBody\n", {{"Intro\n\n[a]: /u", 1, 3}, {"Title\n\nBody", 4, 6}}},
      {"[a]: /u\n[b]: /v\nT\n---\nx\n", {{"[a]: /u\n[b]: /v", 1, 2}, {"T\n\nx", 3, 5}}},
      {"# H\n[a]:\n/u\nT\n==\nx\n", {{"H\n\n[a]:\n/u", 1, 3}, {"T\n\nx", 4, 6}}},
      {"> [a]: /u\n> Title\n> ---\n> x\n", {{"> [a]: /u\n>", 1, 2}, {"Title\n\n> x", 2, 4}}},
      // An underline indented four or more spaces is paragraph text.
      {"Title\n    ====\nbody\n", {{"Title\n    ====\nbody", 1, 3}}},
      {"# H\nTitle\n\t---\n", {{"H\n\nTitle\n\t---", 1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto chunks = chunk_markdown("a.md", c.markdown);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].text, c.chunks[i].text);
      EXPECT_EQ(start_line(chunks[i]), c.chunks[i].start);
      EXPECT_EQ(end_line(chunks[i]), c.chunks[i].end);
    }
  }
}

// One table row of about 150 KB exceeds every limit, so the section is cut into windows, each
// prefixed with "Wide\n\n".
TEST(ChunkMarkdown, ChunksATableRowOfFiftyThousandColumns) {
  std::string head = "|", rule = "|", row = "|";
  for (int i = 0; i < 50000; ++i) {
    head += "h|";
    rule += "-|";
    row += "c|";
  }
  const std::string text = "# Wide\n\n" + head + "\n" + rule + "\n" + row + "\n\n# After\ntail\n";
  const auto chunks = chunk_markdown("t.md", text);
  ASSERT_GE(chunks.size(), 2u);
  // The parts cover the table once, but for 200 characters of overlap each.
  std::size_t covered = 0;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].headings, (std::vector<std::string>{"Wide"}));
    ASSERT_TRUE(chunks[i].text.starts_with("Wide\n\n"));
    // Each part's share is its size minus the 6-byte prefix, and minus the 200-character overlap
    // for every part after the first. The table is all ASCII, so bytes equal characters.
    covered += chunks[i].text.size() - 6 - (i > 0 ? 200 : 0);
  }
  EXPECT_EQ(chunks[0].text.substr(6, 5), "|h|h|");
  // The shares add up to the three table lines plus the two line feeds between them; the blank
  // line after the table is not counted.
  EXPECT_EQ(covered, head.size() + rule.size() + row.size() + 2);
  EXPECT_EQ(chunks.back().text, "After\n\ntail");
  // Lines: 1 "# Wide", 2 blank, 3 to 5 the table, 6 blank, 7 "# After".
  EXPECT_EQ(start_line(chunks.back()), 7u);
}

TEST(ChunkMarkdown, ReadsFrontMatterWithCarriageReturns) {
  // With CRLF endings the front matter is still found, and the chunk text holds no carriage
  // returns.
  const auto chunks = chunk_markdown("a.md", "---\r\ntitle: T\r\n---\r\nText\r\n\r\n# H\r\nBody\r\n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(store::merged_metadata(chunks[0]).at("title"), "T");
  EXPECT_EQ(chunks[0].text, "Text");
  EXPECT_EQ(start_line(chunks[0]), 4u);
  EXPECT_EQ(chunks[1].text, "H\n\nBody");
  EXPECT_EQ(start_line(chunks[1]), 6u);
  EXPECT_EQ(end_line(chunks[1]), 7u);
}

TEST(ChunkMarkdown, IgnoresFrontMatterThatIsNotAMapping) {
  // "k: \"" adds 4 bytes and the closing quote adds 1, so this YAML is one byte over
  // MAX_FRONT_MATTER_BYTES.
  const std::string big(MAX_FRONT_MATTER_BYTES - 4, 'x');  // k: "big" is 65537 bytes of YAML
  struct Case {
    std::string front;
    bool headings;  // the block's own lines may still form headings
  };
  const Case cases[] = {
      {"---\n- a\n- b\n---\n", false},             // a list
      {"---\njust text\n---\n", false},            // a scalar
      {"---\ntitle: [unclosed\n---\n", false},     // bad YAML
      {"---\n\n---\n", false},                     // empty
      {"---\nk: \"" + big + "\"\n---\n", false},   // 65537 bytes
      {"---\nx: .inf\n---\n", false},              // no JSON form
      {"---\na: 1\na: 2\n---\n", false},           // duplicate key
      {"---\na: 1\n...\nb: 2\n---\n", true},       // two documents: "..." ends the block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front.substr(0, 40));
    const auto chunks = chunk_markdown("a.md", c.front + "Body\n");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(store::merged_metadata(chunks[0]).size(), 3u);
    EXPECT_TRUE(chunks[0].text.starts_with("---\n")) << chunks[0].text;
    EXPECT_EQ(start_line(chunks[0]), 1u);
    if (!c.headings) {
      for (const Chunk& chunk : chunks) EXPECT_TRUE(chunk.headings.empty());
    }
  }
  // Without the metadata block, "b: 2" over "---" is a setext heading.
  const auto two_docs = chunk_markdown("a.md", "---\na: 1\n...\nb: 2\n---\nBody\n");
  ASSERT_EQ(two_docs.size(), 2u);
  EXPECT_EQ(two_docs[0].text, "---\na: 1\n...");
  EXPECT_EQ(two_docs[1].headings, (std::vector<std::string>{"b: 2"}));
}

TEST(ChunkMarkdown, ReadsFrontMatterUpToTheByteLimit) {
  // The value plus the 5 bytes of `k: "` and `"` make the YAML exactly MAX_FRONT_MATTER_BYTES,
  // which is still accepted.
  const std::string value(MAX_FRONT_MATTER_BYTES - 5, 'x');
  const std::string yaml = "k: \"" + value + "\"";
  ASSERT_EQ(yaml.size(), MAX_FRONT_MATTER_BYTES);
  const auto chunks = chunk_markdown("a.md", "---\n" + yaml + "\n---\nBody\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(store::merged_metadata(chunks[0]).at("k"), value);
  EXPECT_EQ(chunks[0].text, "Body");
}

TEST(ChunkMarkdown, TypesFrontMatterScalarsAndReplacesReservedKeys) {
  const auto chunks = chunk_markdown("a.md",
                                     "---\n_chunk_id: mine\n_start_line: 99\nn: 3\nf: 1.5\nb: true\nz: ~\n"
                                     "q: '3'\nnested: {k: [1, two]}\n---\nBody\n");
  ASSERT_EQ(chunks.size(), 1u);
  const json m = store::merged_metadata(chunks[0]);
  EXPECT_EQ(m.at("_chunk_id").get<std::string>().size(), 16u);
  EXPECT_EQ(m.at("_start_line"), 11);
  EXPECT_EQ(m.at("n"), 3);
  EXPECT_EQ(m.at("f"), 1.5);
  EXPECT_EQ(m.at("b"), true);
  EXPECT_TRUE(m.at("z").is_null());
  EXPECT_EQ(m.at("q"), "3");
  EXPECT_EQ(m.at("nested"), json::parse(R"({"k":[1,"two"]})"));
}

// Identical heading and content repeated in one file get the first id plus "-occ1", "-occ2" in
// order. A different heading hashes to a different bare id.
TEST(ChunkMarkdown, NumbersRepeatedSections) {
  const auto chunks = chunk_markdown("a.md", "# H\nsame\n# H\nsame\n# H\nsame\n# Other\nsame\n");
  ASSERT_EQ(chunks.size(), 4u);
  const std::string id = id_of(chunks[0]);
  EXPECT_EQ(id_of(chunks[1]), id + "-occ1");
  EXPECT_EQ(id_of(chunks[2]), id + "-occ2");
  EXPECT_EQ(id_of(chunks[3]).size(), 16u);
  EXPECT_NE(id_of(chunks[3]), id);
}

// A section body of `n` characters in words of four letters ("aaaa aaaa ..."):
// every word estimates 1 token.
std::string words(std::size_t n) {
  // Each position with index % 5 == 4 is a space. For example, words(9) is "aaaa aaaa".
  std::string out;
  while (out.size() < n) out += out.size() % 5 == 4 ? ' ' : 'a';
  return out;
}

// words(1799) ends in "aaaa", so the appended "b" makes the last word five letters and the string
// 1800 characters long.
TEST(ChunkMarkdown, SplitsAtTheCharacterLimit) {
  // Without headings the text is the content: 1800 characters stay whole.
  const std::string at_limit = words(1799) + "b";
  ASSERT_EQ(at_limit.size(), MAX_CHUNK_CHARS);
  EXPECT_EQ(chunk_markdown("a.md", at_limit).size(), 1u);
  const std::string over = at_limit + "c";
  const auto split = chunk_markdown("a.md", over);
  ASSERT_EQ(split.size(), 2u);
  // The window of 1800 is cut back to the last space in it (1794); the next
  // one starts 200 characters before that cut.
  EXPECT_EQ(split[0].text, over.substr(0, 1794));
  EXPECT_EQ(split[1].text, over.substr(1595));  // trimmed
  const std::string id = id_of(split[0]).substr(0, 16);
  // Split parts add "-0", "-1" to the 16-digit hash.
  EXPECT_EQ(id_of(split[0]), id + "-0");
  EXPECT_EQ(id_of(split[1]), id + "-1");
}

TEST(ChunkMarkdown, SplitsAtTheTokenLimit) {
  // 450 words of one character: 899 characters, estimate 450.
  std::string text;
  // 450 one-letter words separated by spaces make 899 characters with an estimate of exactly
  // MAX_CHUNK_TOKENS. One more word forces a split.
  for (int i = 0; i < 450; ++i) text += i == 0 ? "x" : " x";
  ASSERT_EQ(estimate_tokens(text), MAX_CHUNK_TOKENS);
  EXPECT_EQ(chunk_markdown("a.md", text).size(), 1u);
  const auto split = chunk_markdown("a.md", text + " x");
  ASSERT_GE(split.size(), 2u);
  for (const Chunk& c : split) EXPECT_LE(estimate_tokens(c.text), MAX_CHUNK_TOKENS);
}

TEST(ChunkMarkdown, NumbersPartsAfterTheRepeatSuffix) {
  // Each 2500-character body exceeds the 1800-character limit, so each "# H" section splits into
  // two parts. The repeat suffix comes before the part number, as in "-occ1-0".
  const std::string body = words(2500);
  const auto chunks = chunk_markdown("a.md", "# H\n" + body + "\n# H\n" + body + "\n# Z\nend\n");
  ASSERT_EQ(chunks.size(), 5u);
  const std::string id = id_of(chunks[0]).substr(0, 16);
  EXPECT_EQ(id_of(chunks[0]), id + "-0");
  EXPECT_EQ(id_of(chunks[1]), id + "-1");
  EXPECT_EQ(id_of(chunks[2]), id + "-occ1-0");
  EXPECT_EQ(id_of(chunks[3]), id + "-occ1-1");
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_index, i);
  // Both parts of a section report the section's line span (1 to 2 and 3 to 4), not the span of
  // their own piece.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(start_line(chunks[i]), 1u);
    EXPECT_EQ(end_line(chunks[i]), 2u);
    EXPECT_EQ(start_line(chunks[i + 2]), 3u);
    EXPECT_TRUE(chunks[i].text.starts_with("H\n\naaaa"));
    EXPECT_LE(util::char_count(chunks[i].text), MAX_CHUNK_CHARS);
  }
}

TEST(ChunkMarkdown, CutsALongWordAtTheBudgetWithOverlap) {
  // Budget 1800 - 3 ("H\n\n") = 1797, overlap 200. One word of 1797 characters
  // estimates 450 tokens; with the prefix that is 451, so the window shrinks.
  std::u32string word;
  // One word of 3000 letters with no space, so windows are cut at the character budget, not at a
  // space.
  for (int i = 0; i < 3000; ++i) word += static_cast<char32_t>(U'a' + i % 26);
  const std::string text = "# H\n" + util::encode_utf8(word) + "\n";
  const auto chunks = chunk_markdown("a.md", text);
  ASSERT_GE(chunks.size(), 2u);
  // 1797 * 9 / 10 = 1617 characters: estimate 405 + 1.
  const std::string first = chunks[0].text.substr(3);
  // The 9/10 window estimates 405 tokens, plus 1 for the prefix, which fits under 450.
  EXPECT_EQ(first.size(), 1617u);
  const std::string second = chunks[1].text.substr(3);
  EXPECT_EQ(second.substr(0, 200), first.substr(first.size() - 200));
  // The second window starts 1617 - 200 = 1417 characters in, and its first 200 characters repeat
  // the tail of the first.
  EXPECT_EQ(util::encode_utf8(word).substr(1417, second.size()), second);
}

TEST(ChunkMarkdown, CutsAWordOfManyWindowsAtCharacterPositions) {
  // Characters of one to four bytes, so that a window cut at a byte offset
  // instead of a character shows. Windows are 1617 characters (as above)
  // and start 1417 apart, until the rest fits in one window.
  const char32_t alphabet[] = {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600', U'z'};
  std::u32string word;
  for (int i = 0; i < 20000; ++i) word += alphabet[i % 5];
  const auto chunks = chunk_markdown("a.md", "# H\n" + util::encode_utf8(word) + "\n");
  std::vector<std::u32string> expected;
  // Windows advance 1417 characters until at most 1796 remain, which then form the final part.
  for (std::size_t start = 0;; start += 1417) {
    if (word.size() - start <= 1796) {
      expected.push_back(word.substr(start));
      break;
    }
    expected.push_back(word.substr(start, 1617));
  }
  ASSERT_EQ(chunks.size(), expected.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].text, "H\n\n" + util::encode_utf8(expected[i]));
    // Part suffixes run from 0 on the shared 16-digit hash.
    EXPECT_EQ(id_of(chunks[i]), fmt::format("{}-{}", id_of(chunks[0]).substr(0, 16), i));
  }
}

// A heading prefix that is large in tokens or characters keeps its section as one chunk with no
// part suffix, instead of splitting into parts the prefix would crowd out.
TEST(ChunkMarkdown, KeepsASectionWholeWhenItsPrefixWouldFillItsParts) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string prefix;  // the heading path and the blank line
    bool whole;
  };
  const std::string body = words(5999);
  // "a a a ...": every word estimates 1, the separators cost nothing.
  auto spaced = [](std::size_t chars) { return "a" + std::string(chars - 2, ' ') + "b"; };
  // The rule's edges: an estimate of 225 still splits and 226 keeps the section whole. A prefix of
  // exactly 1800 characters splits and 1801 keeps it whole. A path of three levels counts as one
  // prefix.
  const Case cases[] = {
      {"estimate 225", "# " + words(1124) + "\n" + body, words(1124) + "\n\n", false},
      {"estimate 226", "# " + words(1129) + "\n" + body, words(1129) + "\n\n", true},
      {"three levels over 225", "# " + words(549) + "\n## " + words(549) + "\n### " + words(124) + "\n" + body,
       words(549) + " > " + words(549) + " > " + words(124) + "\n\n", true},
      {"1800 characters", "# " + spaced(1798) + "\n" + body, spaced(1798) + "\n\n", false},
      {"1801 characters", "# " + spaced(1799) + "\n" + body, spaced(1799) + "\n\n", true},
      {"a heading of 34 KB", "# " + words(33999) + "\n" + words(25999), words(33999) + "\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk_markdown("a.md", c.markdown);
    ASSERT_FALSE(chunks.empty());
    if (c.whole) {
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_TRUE(chunks[0].text.starts_with(c.prefix));
      // The whole chunk is the prefix plus the body, the markdown's last line, measured as the
      // bytes after its final line feed.
      EXPECT_EQ(chunks[0].text.size(), c.prefix.size() + (c.markdown.size() - c.markdown.rfind('\n') - 1));
      EXPECT_EQ(id_of(chunks[0]).size(), 16u);  // no part suffix
      continue;
    }
    // Split as before: every part is the prefix and a window that fits.
    ASSERT_GT(chunks.size(), 1u);
    // For a split section, each part's prefix estimate plus its window's estimate stays within
    // MAX_CHUNK_TOKENS.
    const std::uint64_t p = estimate_tokens(c.prefix);
    for (const Chunk& part : chunks) {
      ASSERT_TRUE(part.text.starts_with(c.prefix));
      EXPECT_LE(p + estimate_tokens(part.text.substr(c.prefix.size())), MAX_CHUNK_TOKENS);
    }
    EXPECT_TRUE(id_of(chunks.back()).ends_with(fmt::format("-{}", chunks.size() - 1)));
  }
}

TEST(ChunkMarkdown, KeepsTheBytesOfLinesEndedByCarriageReturns) {
  struct Row {
    std::vector<std::string> headings;
    std::string text;
    std::uint64_t start, end;
  };
  struct Case {
    std::string markdown;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"# Title\r\rSome text about keys.\r\r## Part two\r\rMore text.\r",
       {{{"Title"}, "Title\n\nSome text about keys.", 1, 1},
        {{"Title", "Part two"}, "Title > Part two\n\nMore text.", 1, 1}}},
      {"# A\rbody\r## B\rx\n", {{{"A"}, "A\n\nbody", 1, 1}, {{"A", "B"}, "A > B\n\nx", 1, 1}}},
      // Mixed line ends; lines are counted in line feeds.
      {"# A\r\nx\r# B\ny\r\n## C\rz\n",
       {{{"A"}, "A\n\nx", 1, 2}, {{"B"}, "B\n\ny", 2, 3}, {{"B", "C"}, "B > C\n\nz", 4, 4}}},
      {"Intro\rtwo\r\r# H\rbody\rmore\r", {{{}, "Intro\rtwo", 1, 1}, {{"H"}, "H\n\nbody\rmore", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    const auto chunks = chunk_markdown("mac.md", c.markdown);
    ASSERT_EQ(chunks.size(), c.rows.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].headings, c.rows[i].headings);
      EXPECT_EQ(chunks[i].text, c.rows[i].text);
      EXPECT_EQ(start_line(chunks[i]), c.rows[i].start);
      EXPECT_EQ(end_line(chunks[i]), c.rows[i].end);
    }
  }
}

// A NUL in a heading becomes U+FFFD in both the headings list and the text prefix, while a NUL in
// the body is kept as is.
TEST(ChunkMarkdown, ReplacesNulInHeadingsButKeepsItInTheBody) {
  using std::string_literals::operator""s;
  const auto chunks = chunk_markdown("nul.md", "# a\0b\nbody\0x\n## c\0\nmore\n"s);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].headings, std::vector<std::string>{"a\uFFFDb"});
  EXPECT_EQ(chunks[0].text, "a\uFFFDb\n\nbody\0x"s);
  EXPECT_EQ(chunks[1].text, "a\uFFFDb > c\uFFFD\n\nmore");
  EXPECT_EQ(end_line(chunks[0]), 2u);
}

// Documents glued from markdown fragments that stress the heading parse and
// the split; every result must keep the chunk invariants.
TEST(ChunkMarkdown, KeepsItsInvariantsOnMixedInput) {
  const std::vector<std::string> fragments = {
      "# A\n", "## B {#id}\n", "###### deep\n", "#\n", "Setext\n===\n", "two\nlines\n---\n", "> # quoted\n",
      "> text\n", "- item\n", "  ---\n", "```\n# code\n```\n", "---\n", "+++\n", "...\n", "key: value\n",
      "\r\n", "\r", "\n", "text with words ", "\u3000\u00a0", "\u00e9\u4e2d\U0001F600", "[[wiki|link]] ",
      "H^2^O ", "`code ^x^` ", "[^1] ", "[^1]: note\n", std::string(1, '\0'), "\t# tab\n",
      std::string(700, 'w') + " ", std::string(300, ' '),
  };
  // The fixed seed makes all 400 rounds the same on every run, so a failure can be reproduced from
  // the trace.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < pieces; ++i) text += fragments[rng() % fragments.size()];
    SCOPED_TRACE(text.substr(0, 200));
    const auto chunks = chunk_markdown("doc.md", text);
    // The line count is the number of line feeds plus one, the largest end_line any chunk may
    // report.
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const Chunk& c = chunks[i];
      ASSERT_EQ(c.chunk_index, i);
      ASSERT_TRUE(util::is_valid_utf8(c.text));
      ASSERT_FALSE(util::trim(c.text).empty());
      ASSERT_LE(start_line(c), end_line(c));
      ASSERT_LE(end_line(c), lines);
      for (const std::string& h : c.headings) ASSERT_FALSE(h.empty());
      // json::dump throws by default on invalid UTF-8, so this checks that every metadata string
      // is encodable.
      ASSERT_NO_THROW((void)store::merged_metadata(c).dump());
    }
  }
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// `n` copies of `item` as a YAML flow sequence.
std::string flow_list(std::string_view item, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}", i ? ", " : "", item);
  return out + "]";
}

// The bytes of the chunks' records: source path, text, headings JSON and
// metadata JSON, as the index writes them.
std::uint64_t record_bytes(const std::vector<Chunk>& chunks) {
  std::uint64_t sum = 0;
  for (const Chunk& c : chunks) {
    sum += c.source_path.size() + c.text.size() + store::headings_json(c.headings).size() +
           store::metadata_json(c).size();
  }
  return sum;
}

// The refusal of chunk_markdown under `bound`, or "no error".
std::string refusal(const std::string& markdown, std::uint64_t bound) {
  try {
    // The third argument is the byte bound on what the chunks may hold.
    chunk_markdown("docs/a.md", markdown, bound);
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

// Shapes whose chunks repeat what the file holds once (a heading path in
// every section below it, the front matter in every chunk), scaled down
// with the rule's base of 64 MiB scaled to 64 KiB, beside shapes of real
// files, which stay under the rule.
TEST(ChunkMarkdown, CountsWhatItsChunksHoldAndStopsAtTheBound) {
  struct Case {
    const char* name;
    std::string markdown;
    bool over;  // over 32 x the file's size + 64 KiB
  };
  std::string levels;
  for (int level = 1; level <= 5; ++level) levels += std::string(level, '#') + " " + words(200) + "\n";
  std::string tags;
  for (int i = 0; i < 20; ++i) tags += fmt::format("tag{:02}: value number {:02}\n", i, i);
  // The window is cut back to a space just past a quarter of it.
  const std::string cut_words = repeat(std::string(60, 'w') + " " + std::string(140, 'w') + " ", 200);
  const Case cases[] = {
      {"a long heading over many small sections", "# " + words(2000) + "\n" + repeat("## a\nb\n", 300), true},
      {"a long path of five levels over many small sections", levels + repeat("###### a\nb\n", 300), true},
      {"a heading of many characters that estimates few tokens",
       "# a" + std::string(1000, ' ') + "b\n" + repeat("## a\nb\n", 300), true},
      {"aliased text in the front matter",
       "---\na: &a " + std::string(1000, 't') + "\nb: " + flow_list("*a", 60) + "\n---\n" + repeat("# a\nb\n", 300),
       true},
      {"many small values in the front matter",
       "---\na: &a " + flow_list("0", 100) + "\nb: " + flow_list("*a", 20) + "\n---\n" + repeat("# a\nb\n", 300), true},
      {"front matter under the chunker's key names, which every chunk replaces",
       "---\n_chunk_id: &a " + std::string(500, 'c') + "\n_end_line: " + flow_list("*a", 100) + "\n---\n" +
           repeat("# a\nb\n", 300),
       false},
      {"a heading prefix just under the whole-section rule, over parts cut short",
       "# a" + std::string(1794, ' ') + "b\n" + cut_words, true},
      {"a heading prefix just under the rule's token half", "# " + words(1124) + "\n" + words(20000), false},
      {"a glossary under its front matter",
       "---\n" + tags + "---\n" + repeat("## term\nA short definition of the term.\n", 300), false},
      {"prose cut into parts", "# Guide\n## Setup\n" + words(20000), false},
      {"the eleven-line example",
       "---\ntitle: Guide\ntags: [a, b]\n---\nIntro text.\n\n# Setup\nInstall it.\n\n## Linux\nRun the script.\n", false},
      {"text that JSON escapes", "---\nt: \"a\\\"b\\\\c\\u0001\"\n---\n# \"q\" \\\\ x\nbody\n## tab\there\nmore\n", false},
      {"a byte-order mark and sections repeated whole and in parts",
       "\xEF\xBB\xBF# H\nsame\n# H\nsame\n# P\n" + words(2500) + "\n# P\n" + words(2500) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the largest bound nothing is refused, so `held` is the true total of the records.
    const auto all = chunk_markdown("docs/a.md", c.markdown, std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t held = record_bytes(all);
    // The count is the records' exact size: it passes, one byte less does not.
    const auto under = chunk_markdown("docs/a.md", c.markdown, held);
    ASSERT_EQ(under.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(under[i].text, all[i].text);
      EXPECT_EQ(store::metadata_json(under[i]), store::metadata_json(all[i]));
    }
    // One byte under the exact total must give the same refusal text that test::chunk_refusal
    // builds from the bound and the file size.
    EXPECT_EQ(refusal(c.markdown, held - 1), test::chunk_refusal(held - 1, c.markdown.size()));
    // 64 << 10 is 65536, so this is 32 times the file size plus 64 KiB.
    const std::uint64_t scaled = 32 * c.markdown.size() + (64 << 10);
    EXPECT_EQ(held > scaled, c.over) << held << " bytes held, " << held / c.markdown.size() << " x the file";
    if (c.over) {
      EXPECT_EQ(refusal(c.markdown, scaled), test::chunk_refusal(scaled, c.markdown.size()));
    }
  }
}

TEST(ChunkMarkdown, KeepsAGlossaryUnderALargeFrontMatter) {
  // 3,000 entries of 67 bytes under 5 KB of front matter: the records repeat
  // the front matter 3,000 times, about 15 MB, under the 70 MB bound.
  std::string text = "---\n";
  for (int i = 0; i < 200; ++i) text += fmt::format("tag{:03}: value number {:03}\n", i, i);
  text += "---\n";
  for (int i = 0; i < 3000; ++i) text += fmt::format("## term {:04}\nA short definition of the term, in a few plain words.\n", i);
  ASSERT_GT(text.size(), 200000u);
  const auto chunks = chunk_markdown("glossary.md", text);
  ASSERT_EQ(chunks.size(), 3000u);
  EXPECT_GT(record_bytes(chunks), 15000000u);
  // The last chunk still carries the last front matter key.
  EXPECT_EQ(store::merged_metadata(chunks[2999]).at("tag199"), "value number 199");
}

TEST(EstimateTokens, RoundsEachWordUpToQuarters) {
  // Empty and whitespace-only text both give 1, the floor of the estimate.
  EXPECT_EQ(estimate_tokens(""), 1u);
  EXPECT_EQ(estimate_tokens(" \n\t"), 1u);
  // "Guide" (5 characters) rounds up to 2, ">" to 1 and "Setup" to 2, for 5 in all.
  EXPECT_EQ(estimate_tokens("Guide > Setup"), 5u);
  // Eight characters give 2. Counting the 11 bytes would give 3.
  EXPECT_EQ(estimate_tokens("abcde\u00e9\u00e9\u00e9"), 2u);  // characters, not bytes
  // U+3000 and U+00A0 split the text into three one-character words of 1 each.
  EXPECT_EQ(estimate_tokens("a\u3000b\u00a0c"), 3u);         // Unicode White_Space separates
}

}  // namespace
}  // namespace quarnel::index
