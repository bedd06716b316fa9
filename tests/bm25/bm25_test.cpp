#include "bm25/bm25.hpp"
#include "bm25/vocabulary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace quarnel::bm25 {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, SplitsLowercasesAndAddsSegments) {
  struct Case {
    std::string input;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"hello", "world"}},
      {"state-of-the-art", {"state-of-the-art", "state", "of", "the", "art"}},
      {"snake_case_name", {"snake_case_name", "snake", "case", "name"}},
      {"a-b", {"a-b"}},
      {"foo--bar", {"foo--bar", "foo", "bar"}},
      {"---", {"---"}},
      {"x", {}},
      {"x+y", {}},
      {"e.g.", {}},
      {"utf8.txt", {"utf8", "txt"}},
      {"don't", {"don"}},
      {"\u00dcBER", {"\u00fcber"}},
      {"\u0130", {"i\u0307"}},
      {"ab ab-ab", {"ab", "ab-ab", "ab", "ab"}},
      {"", {}},
      {"\u03a3\u039f\u03a3 Stra\u00dfe", {"\u03c3\u03bf\u03c3", "stra\u00dfe"}},
      {"\u65e5\u672c\u8a9e\u3002x\u00b2 \u2162", {"\u65e5\u672c\u8a9e", "x\u00b2"}},  // Lo, No; U+2162 is Nl but alone
      {"_\u00e9t\u00e9_-x", {"_\u00e9t\u00e9_-x", "\u00e9t\u00e9"}},
      {"AB\u00dc-CD x", {"ab\u00fc-cd", "ab\u00fc", "cd"}},
      {"ab\xff" "cd", {"ab", "cd"}},
      {"tab\tnew\nline\u00a0nbsp", {"tab", "new", "line", "nbsp"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.input), c.tokens) << c.input;
}

// The statistics and scores written out the long way: one hash map per
// document and a scan of every document per query term.
struct Reference {
  std::vector<std::unordered_map<std::string, std::uint32_t>> term_freq;
  std::vector<std::size_t> len;
  std::unordered_map<std::string, std::uint32_t> doc_freq;
  float avg_len = 0.0f;

  explicit Reference(const std::vector<std::string>& texts) {
    std::uint64_t total = 0;
    for (const auto& text : texts) {
      std::unordered_map<std::string, std::uint32_t> counts;
      const Tokens tokens = tokenize(text);
      for (const auto& t : tokens) ++counts[t];
      for (const auto& [t, n] : counts) ++doc_freq[t];
      term_freq.push_back(std::move(counts));
      len.push_back(tokens.size());
      total += tokens.size();
    }
    if (!texts.empty()) avg_len = static_cast<float>(total) / static_cast<float>(texts.size());
  }

  std::vector<float> score(const Tokens& query) const {
    std::vector<float> scores(len.size(), 0.0f);
    if (len.empty() || query.empty()) return scores;
    Tokens unique;
    std::unordered_set<std::string> seen;
    for (const auto& t : query) {
      if (seen.insert(t).second) unique.push_back(t);
    }
    const float avgdl = std::isnan(avg_len) ? 1.0f : std::max(avg_len, 1.0f);
    const auto n = static_cast<float>(len.size());
    for (const auto& term : unique) {
      const auto it = doc_freq.find(term);
      if (it == doc_freq.end()) continue;  // adds to no document
      const auto df = static_cast<float>(it->second);
      const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
      for (std::size_t i = 0; i < len.size(); ++i) {
        const auto tf_it = term_freq[i].find(term);
        const float tf = tf_it == term_freq[i].end() ? 0.0f : static_cast<float>(tf_it->second);
        if (tf > 0.0f) {
          const auto l = static_cast<float>(len[i]);
          scores[i] += (tf * 2.2f * idf) / (((l * 0.75f) / avgdl + 0.25f) * 1.2f + tf);
        }
      }
    }
    return scores;
  }
};

Bm25Index build(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return build_bm25_index(views);
}

TEST(Bm25, ScoresMatchHandComputedValues) {
  const Bm25Index index = build({"apple banana", "Apple apple cherry", "durian"});
  EXPECT_EQ(index.n_docs, 3u);
  EXPECT_EQ(index.avg_len, 2.0f);
  EXPECT_EQ(doc_freq(index, "apple"), 2u);
  EXPECT_EQ(term_freq(index, 1, "apple"), 2u);
  EXPECT_EQ(doc_len(index, 1), 3u);

  // apple: idf = ln((3 - 2 + 0.5) / (2 + 0.5) + 1) = ln 1.6 = 0.470004.
  // doc 0: (1 * 2.2 * 0.470004) / ((2 * 0.75 / 2 + 0.25) * 1.2 + 1) = 1.034008 / 2.2
  // doc 1: (2 * 2.2 * 0.470004) / ((3 * 0.75 / 2 + 0.25) * 1.2 + 2) = 2.068016 / 3.65
  const std::vector<float> apple = score_bm25(index, Tokens{"apple"});
  ASSERT_EQ(apple.size(), 3u);
  EXPECT_FLOAT_EQ(apple[0], 0.47000363f);
  EXPECT_FLOAT_EQ(apple[1], 0.5665797f);
  EXPECT_EQ(apple[2], 0.0f);

  // cherry: idf = ln(2.5 / 1.5 + 1) = 0.980829; doc 1 adds 2.157824 / 2.65.
  const std::vector<float> both = score_bm25(index, tokenize("apple cherry APPLE"));
  EXPECT_FLOAT_EQ(both[1], 0.5665797f + 0.8142733f);
  EXPECT_EQ(both[0], apple[0]);
  EXPECT_EQ(score_bm25(index, Tokens{"apple", "apple", "apple"}), apple);
}

TEST(Bm25, FloorsTheAverageLengthAtOne) {
  // Average length 1/3: with avgdl 1, a one-token document's denominator is
  // (0.75 + 0.25) * 1.2 + 1 = 2.2, so its score equals the idf.
  const Bm25Index index = build({"ab", "", "!"});
  EXPECT_FLOAT_EQ(index.avg_len, 1.0f / 3.0f);
  const std::vector<float> scores = score_bm25(index, Tokens{"ab"});
  EXPECT_FLOAT_EQ(scores[0], std::log(2.5f / 1.5f + 1.0f));
  EXPECT_EQ(scores[1], 0.0f);
  EXPECT_EQ(doc_len(index, 1), 0u);
}

TEST(Bm25, EdgeCasesScoreZeroOrNothing) {
  const Bm25Index empty = build({});
  EXPECT_EQ(empty.n_docs, 0u);
  EXPECT_EQ(empty.avg_len, 0.0f);
  EXPECT_TRUE(score_bm25(empty, Tokens{"ab"}).empty());

  const Bm25Index index = build({"common words", "common ground"});
  EXPECT_EQ(score_bm25(index, tokenize("? a , b")), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(score_bm25(index, Tokens{"absent"}), (std::vector<float>{0.0f, 0.0f}));
  // A term in every document keeps a positive idf, ln(0.5 / 2.5 + 1).
  const std::vector<float> scores = score_bm25(index, Tokens{"common"});
  EXPECT_GT(scores[0], 0.0f);
  EXPECT_FLOAT_EQ(scores[0], std::log(0.5f / 2.5f + 1.0f) * 2.2f / 2.2f);
}

TEST(Bm25, AgreesBitForBitWithAFullScanOverARandomCorpus) {
  // Counted in one part and in several parallel parts, which are merged.
  for (const std::size_t parts : {1, 7}) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta",    "x-ray", "snake_case", "\u00dcber",
                                          "zeta",  "eta",   "theta", "iota-kappa", "lambda", "mu", "a", "nu"};
  std::vector<std::string> texts;
  for (int d = 0; d < 300; ++d) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Skewed draw, so some words are common and some rare.
      const std::size_t w = std::min(rng() % words.size(), rng() % words.size());
      text += words[w];
      text += (rng() % 5 == 0) ? ", " : " ";
    }
    texts.push_back(text);
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const Bm25Index index = detail::build_in_parts(views, parts);
  const Reference reference(texts);
  EXPECT_EQ(index.avg_len, reference.avg_len);
  for (std::size_t d = 0; d < texts.size(); ++d) {
    ASSERT_EQ(doc_len(index, d), reference.len[d]);
    for (const auto& [term, tf] : reference.term_freq[d]) ASSERT_EQ(term_freq(index, d, term), tf) << term;
  }
  for (const auto& [term, df] : reference.doc_freq) EXPECT_EQ(doc_freq(index, term), df) << term;

  const std::vector<Tokens> queries = {
      {"alpha"}, {"gamma", "alpha", "gamma"}, {"iota-kappa", "iota", "kappa", "missing"}, {"\u00fcber", "snake", "mu", "nu"}};
  for (const Tokens& query : queries) {
    const std::vector<float> got = score_bm25(index, query);
    const std::vector<float> want = reference.score(query);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << query[0];
  }
  }
}

TEST(Bm25, AQueryOfManyDistinctWordsScoresEachOnceInFirstOccurrenceOrder) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::vector<std::string> texts;
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) text += words[rng() % words.size()] + " ";
    texts.push_back(text);
  }
  const Bm25Index index = build(texts);
  const Reference reference(texts);
  // 80,000 words no document holds, with the corpus words among them in
  // two orders (float sums depend on it) and repeated.
  for (const bool reversed : {false, true}) {
    Tokens query;
    for (int i = 0; i < 80000; ++i) {
      query.push_back(fmt::format("absent{}", i));
      if (i % 9000 == 0) query.push_back(words[(reversed ? 80000 - i : i) / 9000 % words.size()]);
    }
    query.insert(query.end(), words.begin(), words.end());
    const std::vector<float> got = score_bm25(index, query);
    const std::vector<float> want = reference.score(query);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << reversed;
  }
}

}  // namespace
}  // namespace quarnel::bm25
