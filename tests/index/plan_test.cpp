#include "index/plan.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quarnel::index {
namespace {

using nlohmann::json;

std::vector<Chunk> two_chunks() {
  return {
      Chunk{"a.md", "Intro", {}, 0, json{{"_chunk_id", "ab"}, {"_start_line", 1}, {"_end_line", 1}}, nullptr},
      Chunk{"a.md", "A\n\nb\u00e9", {"A"}, 1,
            json{{"_chunk_id", "cd"}, {"_start_line", 2}, {"_end_line", 3}, {"tags", {"x"}}}, nullptr},
  };
}

TEST(FileContentHash, HashesTheLengthPrefixedFieldsOfEveryChunk) {
  // Computed independently from the byte layout.
  EXPECT_EQ(file_content_hash(two_chunks()), "e505b020665f6ab8e05efa5ca790e219b63153030a3265d6daf2ef2cebe000a6");
}

TEST(FileContentHash, HashesASharedFrontMatterAsTheMetadataItMakesWithTheChunksKeys) {
  auto shared = two_chunks();
  shared[1].metadata.erase("tags");
  shared[1].front_matter = std::make_shared<const json>(json{{"tags", {"x"}}, {"_end_line", 9}});
  EXPECT_EQ(file_content_hash(shared), file_content_hash(two_chunks()));
}

TEST(FileContentHash, ChangesWithEveryField) {
  const std::string base = file_content_hash(two_chunks());
  std::vector<void (*)(std::vector<Chunk>&)> edits = {
      [](std::vector<Chunk>& c) { c[1].text += " "; },
      [](std::vector<Chunk>& c) { c[1].headings.push_back("B"); },
      [](std::vector<Chunk>& c) { c[1].metadata["title"] = "t"; },
      [](std::vector<Chunk>& c) { c[1].front_matter = std::make_shared<const json>(json{{"title", "t"}}); },
      [](std::vector<Chunk>& c) { c[1].chunk_index = 2; },
      [](std::vector<Chunk>& c) { c.pop_back(); },
  };
  for (auto edit : edits) {
    auto chunks = two_chunks();
    edit(chunks);
    EXPECT_NE(file_content_hash(chunks), base);
  }
}

TEST(FileContentHash, HashesTextThatIsNotUtf8AsTheStoreWritesIt) {
  auto bad = two_chunks();
  bad[1].headings = {"A\xff"};
  bad[1].metadata["title"] = "x\xa0y";
  auto replaced = two_chunks();
  replaced[1].headings = {"A\uFFFD"};
  replaced[1].metadata["title"] = "x\uFFFDy";
  EXPECT_EQ(file_content_hash(bad), file_content_hash(replaced));
}

TEST(GroupFiles, SortsByPathBytesThenIndexAndKeepsTies) {
  std::vector<Chunk> chunks = {
      {"b.md", "b1", {}, 1, json::object(), nullptr}, {"a/b.md", "x", {}, 0, json::object(), nullptr},
      {"b.md", "b0", {}, 0, json::object(), nullptr}, {"a.md", "a0", {}, 0, json::object(), nullptr},
      {"\u00e9.md", "e", {}, 0, json::object(), nullptr},
  };
  const auto files = group_files(chunks);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].source_path, "a.md");
  EXPECT_EQ(files[1].source_path, "a/b.md");  // '.' (0x2e) sorts before '/' (0x2f)
  EXPECT_EQ(files[2].source_path, "b.md");
  EXPECT_EQ(files[3].source_path, "\u00e9.md");  // bytes above 0x7f sort last
  ASSERT_EQ(files[2].chunks.size(), 2u);
  EXPECT_EQ(files[2].chunks[0].text, "b0");
  EXPECT_EQ(files[2].content_hash, file_content_hash(files[2].chunks));
}

TEST(PlanIncremental, SortsPathsIntoUnchangedToIndexAndRemoved) {
  const std::vector<std::pair<std::string, std::string>> current = {
      {"c.md", "h3"}, {"a.md", "h1"}, {"b.md", "new"}, {"d.md", "h4"}};
  const std::map<std::string, std::string> stored = {
      {"a.md", "h1"}, {"b.md", "old"}, {"c.md", "h3"}, {"d.md", ""}, {"gone.md", "h9"}, {"also-gone.md", ""}};

  const IndexPlan plan = plan_incremental(current, stored, /*prune=*/true, /*force=*/false);
  EXPECT_EQ(plan.unchanged, (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(plan.to_index, (std::vector<std::string>{"b.md", "d.md"}));
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"also-gone.md", "gone.md"}));

  const IndexPlan forced = plan_incremental(current, stored, /*prune=*/false, /*force=*/true);
  EXPECT_TRUE(forced.unchanged.empty());
  EXPECT_EQ(forced.to_index, (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md"}));
  EXPECT_TRUE(forced.removed.empty());
}

}  // namespace
}  // namespace quarnel::index
