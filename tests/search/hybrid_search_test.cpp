#include "search/hybrid_search.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace quarnel::search {
namespace {

struct Doc {
  std::string path;
  std::size_t index;
  std::string text;
  std::vector<float> vector;
};

// A corpus in the given order, with its BM25 statistics, as load_corpus
// would build it.
store::Corpus make_corpus(const std::vector<Doc>& docs) {
  store::Corpus corpus;
  for (const Doc& d : docs) corpus.vector_data.insert(corpus.vector_data.end(), d.vector.begin(), d.vector.end());
  std::size_t offset = 0;
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    store::IndexedChunk c;
    c.id = static_cast<std::int64_t>(i + 1);
    c.source_path = docs[i].path;
    c.chunk_index = docs[i].index;
    c.text = docs[i].text;
    c.vector = std::span<const float>(corpus.vector_data).subspan(offset, docs[i].vector.size());
    offset += docs[i].vector.size();
    corpus.chunks.push_back(std::move(c));
  }
  for (const store::IndexedChunk& c : corpus.chunks) texts.push_back(c.text);
  corpus.bm25 = bm25::build_bm25_index(texts);
  return corpus;
}

// A query embedding that returns `vector` and counts its calls.
struct FakeEmbedding {
  std::vector<float> vector;
  int calls = 0;
  QueryEmbedding fn() {
    return [this](std::string_view) {
      ++calls;
      return vector;
    };
  }
};

std::vector<std::string> citations(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.source_path + "#" + std::to_string(h.chunk_index));
  return out;
}

using Cites = std::vector<std::string>;

TEST(HybridSearch, FusesRanksInThirtyTwoBitFloat) {
  // Equal token counts, so term frequency alone orders the lexical list:
  // p, q, x. The dense list is x, p, q.
  const store::Corpus corpus = make_corpus({
      {"x.md", 0, "alpha zeta zeta", {0.9f, 0.0f}},
      {"p.md", 0, "alpha alpha alpha", {0.5f, 0.0f}},
      {"q.md", 0, "alpha alpha zeta", {0.4f, 0.0f}},
  });
  FakeEmbedding embed{{1.0f, 0.0f}};
  const auto hits = hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, {});
  ASSERT_EQ(citations(hits), (Cites{"p.md#0", "x.md#0", "q.md#0"}));
  EXPECT_EQ(hits[0].score, 1.0f / 61.0f + 1.0f / 62.0f);
  EXPECT_EQ(hits[1].score, 1.0f / 61.0f + 1.0f / 63.0f);
  EXPECT_EQ(hits[2].score, 1.0f / 62.0f + 1.0f / 63.0f);
  EXPECT_EQ(hits[1].dense, 0.9f);
  EXPECT_GT(hits[0].lexical, hits[2].lexical);
  EXPECT_GT(hits[2].lexical, hits[1].lexical);
  EXPECT_EQ(embed.calls, 1);

  const store::Corpus single = make_corpus({{"a.md", 0, "alpha", {1.0f, 0.0f}}, {"b.md", 0, "beta", {0.5f, 0.0f}}});
  const auto top = hybrid_search(single, embed.fn(), "alpha", 5, SearchMode::Hybrid, {});
  ASSERT_EQ(citations(top), (Cites{"a.md#0", "b.md#0"}));
  EXPECT_EQ(top[0].score, 2.0f / 61.0f);
  EXPECT_EQ(top[1].score, 1.0f / 62.0f);
}

TEST(HybridSearch, GateKeepsDenseOnlyHitsFromPointThreeUp) {
  const store::Corpus corpus = make_corpus({
      {"g2.md", 0, "zeta", {0.2999f, 0.0f}},
      {"g1.md", 0, "zeta", {0.3f, 0.0f}},
      {"l.md", 0, "alpha", {0.0f, 1.0f}},
      {"n.md", 0, "zeta", {-0.9f, 0.0f}},
  });
  FakeEmbedding embed{{1.0f, 0.0f}};
  const auto hits = hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, {});
  // g1 and l both score 1/61 and come in path order; g2 (1/62) fails the
  // gate; n's negative dense score never makes it a candidate.
  EXPECT_EQ(citations(hits), (Cites{"g1.md#0", "l.md#0"}));
  EXPECT_EQ(hits[0].dense, 0.3f);
  EXPECT_EQ(hits[0].lexical, 0.0f);
  EXPECT_EQ(hits[1].dense, 0.0f);
}

TEST(HybridSearch, WithoutQueryTokensRanksByRawDenseScoreCappedPerFile) {
  const store::Corpus corpus = make_corpus({
      {"a.md", 0, "one", {0.9f}},
      {"a.md", 1, "two", {0.8f}},
      {"a.md", 2, "three", {0.7f}},
      {"b.md", 0, "four", {0.6f}},
      {"c.md", 0, "five", {0.5f}},
      {"d.md", 0, "six", {0.2f}},
  });
  FakeEmbedding embed{{1.0f}};
  const auto hits = hybrid_search(corpus, embed.fn(), "? !", 4, SearchMode::Hybrid, {});
  EXPECT_EQ(citations(hits), (Cites{"a.md#0", "a.md#1", "b.md#0", "c.md#0"}));
  EXPECT_EQ(hits[0].score, 0.9f);
  EXPECT_EQ(hits[3].score, 0.5f);

  const auto more = hybrid_search(corpus, embed.fn(), "? !", 10, SearchMode::Hybrid, {});
  EXPECT_EQ(citations(more), (Cites{"a.md#0", "a.md#1", "b.md#0", "c.md#0"}));  // d.md is below the gate

  // The single modes have neither the cap nor the gate.
  const auto dense = hybrid_search(corpus, embed.fn(), "one", 10, SearchMode::Dense, {});
  EXPECT_EQ(citations(dense), (Cites{"a.md#0", "a.md#1", "a.md#2", "b.md#0", "c.md#0", "d.md#0"}));
  for (const SearchHit& h : dense) {
    EXPECT_EQ(h.lexical, 0.0f);  // the query matches a.md#0, but is never tokenized
    EXPECT_EQ(h.score, h.dense);
  }
}

TEST(HybridSearch, PoolsHoldMaxOfLimitAndFifty) {
  // 50 dense-only chunks and 50 lexical-only chunks, each set in one file so
  // that the cap leaves two of each; z.md ranks 51st in both lists.
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < 50; ++i) docs.push_back({"d.md", i, "beta", {0.9f, 0.0f}});
  for (std::size_t i = 0; i < 50; ++i) docs.push_back({"l.md", i, "alpha alpha", {0.0f, 1.0f}});
  docs.push_back({"z.md", 0, "alpha zeta zeta zeta zeta", {0.5f, 0.0f}});
  const store::Corpus corpus = make_corpus(docs);
  FakeEmbedding embed{{1.0f, 0.0f}};

  const auto pool50 = hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, {});
  EXPECT_EQ(citations(pool50), (Cites{"d.md#0", "l.md#0", "d.md#1", "l.md#1"}));

  const auto pool51 = hybrid_search(corpus, embed.fn(), "alpha", 51, SearchMode::Hybrid, {});
  // Rank 50 in both lists fuses to 2/111, above anything at rank 0 in one.
  EXPECT_EQ(citations(pool51), (Cites{"z.md#0", "d.md#0", "l.md#0", "d.md#1", "l.md#1"}));
  EXPECT_EQ(pool51[0].score, 2.0f / 111.0f);
}

TEST(HybridSearch, TiesGoByPathThenChunkIndex) {
  const store::Corpus corpus = make_corpus({
      {"b.md", 1, "gamma", {1.0f, 0.0f}},
      {"b.m", 3, "alpha", {0.0f, 1.0f}},
      {"a.md", 2, "delta", {0.0f, 0.0f}},
      {"a.md", 1, "delta", {0.0f, 0.0f}},
      {"b.md", 0, "delta", {0.0f, 0.0f}},
  });
  FakeEmbedding embed{{1.0f, 0.0f}};
  // b.md#1 is first in the dense list, b.m#3 first in the lexical list; a
  // path that is a prefix of another comes first.
  EXPECT_EQ(citations(hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, {})),
            (Cites{"b.m#3", "b.md#1"}));
  // Equal paths go by chunk_index, not corpus order.
  EXPECT_EQ(citations(hybrid_search(corpus, embed.fn(), "delta", 5, SearchMode::Lexical, {})),
            (Cites{"a.md#1", "a.md#2", "b.md#0"}));
}

TEST(HybridSearch, LexicalModeNeverEmbeds) {
  const store::Corpus corpus = make_corpus({
      {"a.md", 0, "alpha beta", {1.0f}},
      {"b.md", 0, "alpha", {1.0f}},
      {"c.md", 0, "gamma", {1.0f}},
  });
  FakeEmbedding embed{{1.0f}};
  const auto hits = hybrid_search(corpus, embed.fn(), "alpha", 0, SearchMode::Lexical, {});
  EXPECT_EQ(embed.calls, 0);
  ASSERT_EQ(citations(hits), (Cites{"b.md#0", "a.md#0"}));
  for (const SearchHit& h : hits) {
    EXPECT_EQ(h.dense, 0.0f);
    EXPECT_EQ(h.score, h.lexical);
  }
}

TEST(HybridSearch, LimitZeroMeansFive) {
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < 8; ++i) docs.push_back({"f" + std::to_string(i) + ".md", 0, "x", {0.5f}});
  const store::Corpus corpus = make_corpus(docs);
  FakeEmbedding embed{{1.0f}};
  EXPECT_EQ(hybrid_search(corpus, embed.fn(), "q", 0, SearchMode::Hybrid, {}).size(), 5u);
  EXPECT_EQ(hybrid_search(corpus, embed.fn(), "q", 0, SearchMode::Dense, {}).size(), 5u);
  EXPECT_EQ(hybrid_search(corpus, embed.fn(), "q", 7, SearchMode::Dense, {}).size(), 7u);
}

TEST(HybridSearch, EmptyCorpusOrEmptyMaskNeverEmbeds) {
  FakeEmbedding embed{{1.0f}};
  EXPECT_TRUE(hybrid_search(store::Corpus{}, embed.fn(), "q", 5, SearchMode::Hybrid, {}).empty());

  const store::Corpus corpus = make_corpus({{"docs/a.md", 0, "alpha", {1.0f}}});
  const SearchFilters none{"other/", std::nullopt, std::nullopt};
  EXPECT_TRUE(hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, none).empty());
  EXPECT_EQ(embed.calls, 0);
}

TEST(HybridSearch, MaskedOutChunksScoreNothing) {
  const store::Corpus corpus = make_corpus({
      {"docs/a.md", 0, "alpha", {1.0f}},
      {"other/b.md", 0, "alpha alpha", {1.0f}},
      {"docs/c.md", 0, "beta", {0.5f}},
  });
  FakeEmbedding embed{{1.0f}};
  const SearchFilters docs{"docs/", std::nullopt, std::nullopt};
  const auto hits = hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Hybrid, docs);
  EXPECT_EQ(citations(hits), (Cites{"docs/a.md#0", "docs/c.md#0"}));
  EXPECT_EQ(hits[0].score, 2.0f / 61.0f);
  EXPECT_EQ(citations(hybrid_search(corpus, embed.fn(), "alpha", 5, SearchMode::Lexical, docs)),
            (Cites{"docs/a.md#0"}));
}

TEST(HybridSearch, PassesTheEmbeddingErrorUpUnchanged) {
  const store::Corpus corpus = make_corpus({{"a.md", 0, "alpha", {1.0f}}});
  const QueryEmbedding failing = [](std::string_view) -> std::vector<float> { throw Error("embed", Error("boom")); };
  try {
    hybrid_search(corpus, failing, "alpha", 5, SearchMode::Hybrid, {});
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "embed: boom");
  }
}

TEST(DenseScores, SumInComponentOrderOverTheShorterLength) {
  // 19 chunks: two full blocks of eight and a tail, one chunk masked out and
  // one with a short vector, so every path of the scan is taken.
  std::vector<Doc> docs;
  std::vector<float> query(37);
  for (std::size_t k = 0; k < query.size(); ++k) query[k] = 1.0f / static_cast<float>(k + 3);
  for (std::size_t i = 0; i < 19; ++i) {
    std::vector<float> v(i == 9 ? 5 : 37);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((i * 7 + k * 13) % 17) / 9.0f - 0.8f;
    docs.push_back({"a.md", i, "", v});
  }
  const store::Corpus corpus = make_corpus(docs);
  std::vector<std::uint8_t> mask(19, 1);
  mask[3] = 0;
  const std::vector<float> got = dense_scores(corpus.chunks, query, mask);
  for (std::size_t i = 0; i < 19; ++i) {
    float want = 0.0f;
    const auto v = corpus.chunks[i].vector;
    if (mask[i] != 0) {
      for (std::size_t k = 0; k < std::min(v.size(), query.size()); ++k) want += query[k] * v[k];
    }
    EXPECT_EQ(got[i], want) << i;
  }
}

TEST(TopPositiveScores, KeepsPositiveScoresHighestFirstStable) {
  const std::vector<float> scores = {0.5f, 0.0f, 0.7f, 0.5f, -1.0f, 0.7f, 0.1f};
  EXPECT_EQ(top_positive_scores(scores, 10), (std::vector<std::size_t>{2, 5, 0, 3, 6}));
  EXPECT_EQ(top_positive_scores(scores, 3), (std::vector<std::size_t>{2, 5, 0}));
  EXPECT_TRUE(top_positive_scores(scores, 0).empty());
}

}  // namespace
}  // namespace quarnel::search
