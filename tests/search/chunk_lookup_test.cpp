#include "search/chunk_lookup.hpp"

#include <gtest/gtest.h>

namespace quarnel::search {
namespace {

store::IndexedChunk chunk(std::int64_t id, std::string path, std::size_t index) {
  store::IndexedChunk c;
  c.id = id;
  c.source_path = std::move(path);
  c.chunk_index = index;
  return c;
}

TEST(ChunksForPath, ReturnsTheExactPathInChunkOrder) {
  const std::vector<store::IndexedChunk> chunks = {
      chunk(1, "a.md", 2), chunk(2, "b.md", 0), chunk(3, "a.md", 0), chunk(4, "A.md", 1), chunk(5, "a.md", 1),
  };
  std::vector<std::int64_t> ids;
  for (const store::IndexedChunk* c : chunks_for_path(chunks, "a.md")) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5, 1}));

  EXPECT_TRUE(chunks_for_path(chunks, "./a.md").empty());
  EXPECT_TRUE(chunks_for_path(chunks, "a.MD").empty());
  EXPECT_TRUE(chunks_for_path(chunks, "a.m").empty());
}

}  // namespace
}  // namespace quarnel::search
