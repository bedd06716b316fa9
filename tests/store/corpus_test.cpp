#include "store/corpus.hpp"

#include <gtest/gtest.h>

#include "store/compat.hpp"
#include "store/store_fixture.hpp"
#include "store/write_transaction.hpp"
#include "support/nested_json.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace quarnel::store {
namespace {

using quarnel::test::TempDir;
using test::error_text;

// A compatible database with the rows of `sql` and nothing else.
class LoadCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection db = open_for_index(path_);
    write_index(db, {}, {}, std::nullopt);
  }
  Corpus load_with(const std::string& sql) {
    {
      Connection db = open_for_index(path_);
      db.exec(sql);
    }
    Connection reader = open_read_only(path_);
    return load_corpus(reader);
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "corpus.db";
};

TEST_F(LoadCorpus, ACompatibleDatabaseWithoutChunksLoadsEmpty) {
  const Corpus corpus = load_with("");
  EXPECT_TRUE(corpus.chunks.empty());
  EXPECT_EQ(corpus.bm25.n_docs, 0u);
  EXPECT_EQ(corpus.bm25.avg_len, 0.0f);
}

TEST_F(LoadCorpus, ReadsChunksInIdOrderWithDecodedVectorsAndStatistics) {
  // Ids out of path order; 2.0f is 0x40000000 and -0.5f is 0xbf000000.
  const Corpus corpus = load_with(
      "INSERT INTO documents VALUES (5, 'a.md', 1, 'Alpha beta', '[\"A\",\"B\"]', '{\"k\":[1],\"_chunk_id\":\"x\"}');"
      "INSERT INTO documents VALUES (2, 'b.md', 0, 'beta beta', '[]', '{}');"
      "INSERT INTO documents VALUES (9, 'a.md', 0, 'no vector', '[]', '{}');"
      "INSERT INTO embeddings VALUES (5, 2, X'00000040000000bf');"
      "INSERT INTO embeddings VALUES (2, 1, X'0000803f');");
  ASSERT_EQ(corpus.chunks.size(), 2u);
  const IndexedChunk& first = corpus.chunks[0];
  const IndexedChunk& second = corpus.chunks[1];
  EXPECT_EQ(first.id, 2);
  EXPECT_EQ(first.source_path, "b.md");
  EXPECT_EQ(first.chunk_index, 0u);
  EXPECT_EQ(std::vector<float>(first.vector.begin(), first.vector.end()), std::vector<float>{1.0f});
  EXPECT_EQ(second.id, 5);
  EXPECT_EQ(second.chunk_index, 1u);
  EXPECT_EQ(second.text, "Alpha beta");
  EXPECT_EQ(second.headings, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(second.metadata.dump(), "{\"_chunk_id\":\"x\",\"k\":[1]}");
  EXPECT_EQ(std::vector<float>(second.vector.begin(), second.vector.end()), (std::vector<float>{2.0f, -0.5f}));

  // The vectors lie back to back in the corpus's own buffer.
  EXPECT_EQ(corpus.vector_data.size(), 3u);
  EXPECT_EQ(first.vector.data(), corpus.vector_data.data());
  EXPECT_EQ(second.vector.data(), corpus.vector_data.data() + 1);

  EXPECT_EQ(corpus.bm25.n_docs, 2u);
  EXPECT_EQ(bm25::doc_freq(corpus.bm25, "beta"), 2u);
  EXPECT_EQ(bm25::term_freq(corpus.bm25, 0, "beta"), 2u);
  EXPECT_EQ(bm25::term_freq(corpus.bm25, 1, "alpha"), 1u);
}

TEST_F(LoadCorpus, AMovedCorpusKeepsItsVectors) {
  Corpus corpus = load_with(
      "INSERT INTO documents VALUES (1, 'a.md', 0, 't', '[]', '{}');"
      "INSERT INTO embeddings VALUES (1, 1, X'0000803f');");
  const Corpus moved = std::move(corpus);
  EXPECT_EQ(moved.chunks[0].vector.data(), moved.vector_data.data());
  EXPECT_EQ(moved.chunks[0].vector[0], 1.0f);
}

TEST_F(LoadCorpus, KeepsRowsVectorsAndStatisticsAlignedAcrossAManyRowLoad) {
  // Enough rows to be read, parsed and counted in several pieces; vectors
  // of 0, 1 or 2 floats so that every offset is different.
  const Corpus corpus = load_with(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000)"
      " INSERT INTO documents SELECT i, 'p' || (i % 7) || '.md', i, 'w' || (i % 13) || ' common T' || i,"
      " '[\"h' || i || '\"]', '{\"n\":' || i || '}' FROM n;"
      "INSERT INTO embeddings SELECT id, id % 3, zeroblob((id % 3) * 4) FROM documents;");
  ASSERT_EQ(corpus.chunks.size(), 30000u);
  std::vector<std::string_view> texts;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < corpus.chunks.size(); ++i) {
    const IndexedChunk& chunk = corpus.chunks[i];
    ASSERT_EQ(chunk.id, static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(chunk.headings, std::vector<std::string>{fmt::format("h{}", i + 1)});
    ASSERT_EQ(chunk.metadata["n"], i + 1);
    ASSERT_EQ(chunk.vector.size(), (i + 1) % 3);
    ASSERT_EQ(chunk.vector.data(), corpus.vector_data.data() + offset);
    offset += chunk.vector.size();
    texts.push_back(chunk.text);
  }
  const bm25::Bm25Index expected = bm25::build_bm25_index(texts);
  EXPECT_EQ(corpus.bm25.n_docs, 30000u);
  EXPECT_EQ(corpus.bm25.avg_len, expected.avg_len);
  EXPECT_EQ(bm25::doc_freq(corpus.bm25, "common"), 30000u);
  EXPECT_EQ(bm25::doc_freq(corpus.bm25, "w5"), 2308u);  // i % 13 == 5 for i in 1..30000
  EXPECT_EQ(bm25::term_freq(corpus.bm25, 29999, "t30000"), 1u);
  const std::vector<std::string> query = {"w5", "t12345", "common"};
  EXPECT_EQ(bm25::score_bm25(corpus.bm25, query), bm25::score_bm25(expected, query));
}

TEST_F(LoadCorpus, TreatsMalformedJsonColumnsAsEmpty) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"not json", "[1,2]"},
      {"[\"a\",1]", "42"},
      {"{\"a\":1}", "{\"a\":1} trailing"},
      {"[\"a\"] []", "\"text\""},
      {"\"A\"", "{"},
      // Nested beyond the bound.
      {quarnel::test::nested_array(100000), quarnel::test::nested_object(100000)},
      {"[\"a\"," + quarnel::test::nested_array(util::kMaxJsonDepth) + "]",
       "{\"a\":" + quarnel::test::nested_array(util::kMaxJsonDepth) + "}"},
  };
  std::string sql;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += fmt::format("INSERT INTO documents VALUES ({0}, 'a.md', {0}, 't', '{1}', '{2}');"
                       "INSERT INTO embeddings VALUES ({0}, 0, X'');",
                       i + 1, columns[i].first, columns[i].second);
  }
  const Corpus corpus = load_with(sql);
  ASSERT_EQ(corpus.chunks.size(), columns.size());
  for (const IndexedChunk& chunk : corpus.chunks) {
    EXPECT_TRUE(chunk.headings.empty()) << chunk.id;
    EXPECT_EQ(chunk.metadata, nlohmann::json::object()) << chunk.id;
    EXPECT_TRUE(chunk.vector.empty());
  }
}

TEST_F(LoadCorpus, KeepsMetadataNestedToTheBound) {
  const std::string deep = "{\"a\":" + quarnel::test::nested_array(util::kMaxJsonDepth - 1) + "}";
  const Corpus corpus = load_with(
      fmt::format("INSERT INTO documents VALUES (1, 'a.md', 0, 't', '[\"h\"]', '{}');"
                  "INSERT INTO embeddings VALUES (1, 0, X'');",
                  deep));
  ASSERT_EQ(corpus.chunks.size(), 1u);
  EXPECT_EQ(corpus.chunks[0].metadata.dump(), deep);
  EXPECT_EQ(corpus.chunks[0].headings, std::vector<std::string>{"h"});
}

TEST_F(LoadCorpus, FailsUnderLoadDocuments) {
  struct Case {
    std::string sql;
    std::string expected;  // "{}" stands for the path
  };
  const std::string doc = "INSERT INTO documents VALUES (1, 'a.md', 0, 't', '[]', '{}');";
  const std::string vector = "INSERT INTO embeddings VALUES (1, 1, zeroblob(4))";
  const std::vector<Case> cases = {
      {doc + "INSERT INTO embeddings VALUES (1, 384, zeroblob(1532))",
       "load documents: blob length 1532 != dim*4 (1536)"},
      {doc + "INSERT INTO embeddings VALUES (1, 1, 'abcd')",
       "load documents: database {}: invalid column type TEXT at index 7 (vector), expected BLOB"},
      {doc + "INSERT INTO embeddings VALUES (1, -1, X'')", "load documents: dim -1 out of range at index 6"},
      {doc + "INSERT INTO embeddings VALUES (1, 4611686018427387905, X'')",
       "load documents: blob length 0 != dim*4 (18446744073709551620)"},
      {"INSERT INTO documents VALUES (1, 'a.md', -1, 't', '[]', '{}');"
       "INSERT INTO embeddings VALUES (1, 0, X'')",
       "load documents: chunk_index -1 out of range at index 2"},
      // A TEXT column keeps a blob as it is; each text column is read as text.
      {"INSERT INTO documents VALUES (1, X'61', 0, 't', '[]', '{}');" + vector,
       "load documents: database {}: invalid column type BLOB at index 1 (source_path), expected TEXT"},
      {"INSERT INTO documents VALUES (1, 'a.md', 0, X'74', '[]', '{}');" + vector,
       "load documents: database {}: invalid column type BLOB at index 3 (text), expected TEXT"},
      {"INSERT INTO documents VALUES (1, 'a.md', 0, 't', X'5b5d', '{}');" + vector,
       "load documents: database {}: invalid column type BLOB at index 4 (headings), expected TEXT"},
      {"INSERT INTO documents VALUES (1, 'a.md', 0, 't', '[]', X'7b7d');" + vector,
       "load documents: database {}: invalid column type BLOB at index 5 (metadata), expected TEXT"},
      {"DELETE FROM meta WHERE key = 'embedding_fingerprint'",
       "load documents: database has no embedding_fingerprint; re-run index"},
      {"UPDATE meta SET value = '384x' WHERE key = 'dim'",
       "load documents: parse meta.dim: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    SetUp();
    EXPECT_EQ(error_text([&] { load_with(c.sql); }), fmt::format(fmt::runtime(c.expected), path_.string()));
  }
}

}  // namespace
}  // namespace quarnel::store
