// hybrid_search over 100,000 chunks of 384 dimensions, without the query
// embedding: the dense scan, BM25 scoring, the whole call, and a plain pass
// over the same vector bytes as the memory-bandwidth floor of the scan.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bm25/bm25.hpp"
#include "search/hybrid_search.hpp"
#include "random_vectors.hpp"
#include "store/corpus.hpp"

namespace quarnel::search {
namespace {

constexpr std::size_t kChunks = 100000;
constexpr std::size_t kDim = 384;
constexpr std::size_t kVocabulary = 5000;
constexpr std::size_t kWordsPerChunk = 120;

std::string word(std::size_t i) { return "w" + std::to_string(i); }

// Built once and shared by every benchmark: a corpus in the layout
// load_corpus produces, with Zipf-like word frequencies.
const store::Corpus& corpus() {
  static const store::Corpus c = [] {
    std::mt19937 rng(42);
    store::Corpus corpus;
    corpus.vector_data.reserve(kChunks * kDim);
    std::vector<double> weights(kVocabulary);
    for (std::size_t i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    for (std::size_t i = 0; i < kChunks; ++i) {
      const std::vector<float> v = bench::random_unit_vector(rng, kDim);
      corpus.vector_data.insert(corpus.vector_data.end(), v.begin(), v.end());
      store::IndexedChunk chunk;
      chunk.id = static_cast<std::int64_t>(i + 1);
      chunk.source_path = "docs/file" + std::to_string(i / 20) + ".md";
      chunk.chunk_index = i % 20;
      for (std::size_t k = 0; k < kWordsPerChunk; ++k) chunk.text += word(pick(rng)) + " ";
      corpus.chunks.push_back(std::move(chunk));
    }
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < kChunks; ++i) {
      corpus.chunks[i].vector = std::span<const float>(corpus.vector_data).subspan(i * kDim, kDim);
      texts.push_back(corpus.chunks[i].text);
    }
    corpus.bm25 = bm25::build_bm25_index(texts);
    return corpus;
  }();
  return c;
}

const std::vector<float>& query_vector() {
  static const std::vector<float> q = [] {
    std::mt19937 rng(7);
    return bench::random_unit_vector(rng, kDim);
  }();
  return q;
}

const std::string kQuery = word(3) + " " + word(40) + " " + word(400) + " " + word(2000);

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kChunks * kDim * sizeof(float)));
}

void BM_MemoryFloor(benchmark::State& state) {
  const std::vector<float>& data = corpus().vector_data;
  const std::size_t words = data.size() * sizeof(float) / sizeof(std::uint64_t);
  for (auto _ : state) {
    // Integer xor reassociates freely, so this compiles to wide loads and
    // leaves memory as the only limit.
    const auto* p = reinterpret_cast<const std::uint64_t*>(data.data());
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < words; ++i) acc ^= p[i];
    benchmark::DoNotOptimize(acc);
  }
  set_bytes(state);
}
BENCHMARK(BM_MemoryFloor)->Unit(benchmark::kMillisecond);

void BM_DenseScan(benchmark::State& state) {
  const store::Corpus& c = corpus();
  for (auto _ : state) {
    std::vector<float> scores = dense_scores(c.chunks, query_vector(), {});
    benchmark::DoNotOptimize(scores.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_DenseScan)->Unit(benchmark::kMillisecond);

void BM_Bm25Scoring(benchmark::State& state) {
  const store::Corpus& c = corpus();
  const std::vector<std::string> tokens = bm25::tokenize(kQuery);
  for (auto _ : state) {
    std::vector<float> scores = bm25::score_bm25(c.bm25, tokens);
    benchmark::DoNotOptimize(scores.data());
  }
}
BENCHMARK(BM_Bm25Scoring)->Unit(benchmark::kMillisecond);

void BM_HybridSearch(benchmark::State& state) {
  const store::Corpus& c = corpus();
  const QueryEmbedding embed = [](std::string_view) { return query_vector(); };
  const auto mode = static_cast<SearchMode>(state.range(0));
  for (auto _ : state) {
    std::vector<SearchHit> hits = hybrid_search(c, embed, kQuery, 10, mode, {});
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetLabel(std::string(mode_name(mode)));
}
BENCHMARK(BM_HybridSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A query of state.range(0) distinct words, the corpus's 5,000 among them:
// each distinct term costs one lookup per part of the BM25 index, however
// many words came before it.
void BM_HybridSearchManyWords(benchmark::State& state) {
  const store::Corpus& c = corpus();
  const QueryEmbedding embed = [](std::string_view) { return query_vector(); };
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string query;
  for (std::size_t i = 0; i < n; ++i) query += (i < kVocabulary ? word(i) : "x" + std::to_string(i)) + " ";
  for (auto _ : state) {
    std::vector<SearchHit> hits = hybrid_search(c, embed, query, 10, SearchMode::Hybrid, {});
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["words"] = static_cast<double>(n);
}
BENCHMARK(BM_HybridSearchManyWords)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::search
