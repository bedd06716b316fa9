#include "index/front_matter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "index/chunker.hpp"
#include "index/plan.hpp"

namespace quarnel::index {
namespace {

using nlohmann::json;

std::uint64_t start_line(const Chunk& c) { return c.metadata.at("_start_line").get<std::uint64_t>(); }
std::uint64_t end_line(const Chunk& c) { return c.metadata.at("_end_line").get<std::uint64_t>(); }

const std::string kBom = "\xEF\xBB\xBF";

TEST(SplitFrontMatter, ReadsTheBlockWithCarriageReturnsAndCountsOnlyLineFeeds) {
  const FrontMatter fm = split_front_matter("---\r\ntitle: T\r\ntags: [a]\r\n---\r\nBody\r\n");
  EXPECT_EQ(fm.metadata, json::parse(R"({"tags":["a"],"title":"T"})"));
  EXPECT_EQ(fm.body, "Body\r\n");
  EXPECT_EQ(fm.line_offset, 4u);
}

// Each front matter that once hung, crashed or let undumpable text out now
// either converts or leaves the whole text as body.
TEST(SplitFrontMatter, LeavesTheTextWholeForFrontMatterItCannotUse) {
  for (const std::string yaml : {",", ",title: x", "a: &a [*a]", "b: &b {c: *b}", "a: \"\\ud800\""}) {
    SCOPED_TRACE(yaml);
    const std::string text = "---\n" + yaml + "\n---\nBody\n";
    const FrontMatter fm = split_front_matter(text);
    EXPECT_EQ(fm.metadata, json::object());
    EXPECT_EQ(fm.body, text);
    EXPECT_EQ(fm.line_offset, 0u);
  }
}

// The chunker's whole output, content hash included, must survive escapes
// whose characters are not ASCII; the hash dumps the metadata strictly.
TEST(ChunkMarkdownFrontMatter, CarriesEscapedCharactersIntoEveryChunkAsUtf8) {
  const auto chunks = chunk_markdown("a.md", "---\ntitle: \"x\\_y\\Nz\"\n\"k\\L\": '\\P'\n---\n# H\nBody\n");
  ASSERT_EQ(chunks.size(), 1u);
  const json metadata = store::merged_metadata(chunks[0]);
  EXPECT_EQ(metadata.at("title"), "x\u00A0y\u0085z");
  EXPECT_EQ(metadata.at("k\u2028"), "\\P");
  EXPECT_EQ(file_content_hash(chunks).size(), 64u);
}

TEST(ChunkMarkdownFrontMatter, DropsOneLeadingByteOrderMark) {
  struct Case {
    std::string text;
    std::vector<std::string> texts;  // the chunks' texts
    std::vector<std::uint64_t> lines;  // start and end line of each chunk
    json title;                        // the front matter's title, or null without one
  };
  const Case cases[] = {
      {kBom + "Intro\n# H\nBody\n", {"Intro", "H\n\nBody"}, {1, 1, 2, 3}, nullptr},
      {kBom + "---\ntitle: T\n---\n# H\nBody\n", {"H\n\nBody"}, {4, 5}, "T"},
      {kBom + "---\r\ntitle: T\r\n---\r\n\r\n# H\r\nBody\r\n", {"H\n\nBody"}, {5, 6}, "T"},
      {kBom + "---\ntitle: T\n---\n", {}, {}, "T"},
      {kBom, {}, {}, nullptr},
      {kBom + "\n", {}, {}, nullptr},
      // Only one mark is dropped; the second is text.
      {kBom + kBom + "text\n", {kBom + "text"}, {1, 1}, nullptr},
      // A mark later in the text is not touched.
      {"a" + kBom + "\n", {"a" + kBom}, {1, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto chunks = chunk_markdown("a.md", c.text);
    std::vector<std::string> texts;
    std::vector<std::uint64_t> lines;
    for (const Chunk& chunk : chunks) {
      texts.push_back(chunk.text);
      lines.push_back(start_line(chunk));
      lines.push_back(end_line(chunk));
      const json metadata = store::merged_metadata(chunk);
      EXPECT_EQ(metadata.contains("title") ? metadata.at("title") : json(), c.title);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ChunkMarkdownFrontMatter, GivesAByteOrderMarkedFileTheChunksOfTheFileWithoutIt) {
  const std::string text = "---\ntitle: T\n---\nIntro\n\n# A\nOne\n## B\nTwo\n";
  const auto plain = chunk_markdown("a.md", text);
  const auto marked = chunk_markdown("a.md", kBom + text);
  ASSERT_EQ(marked.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(marked[i].text, plain[i].text);
    EXPECT_EQ(marked[i].headings, plain[i].headings);
    EXPECT_EQ(store::merged_metadata(marked[i]), store::merged_metadata(plain[i]));  // ids and lines included
  }
}

}  // namespace
}  // namespace quarnel::index
