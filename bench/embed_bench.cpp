// embed_passages on a model of bge-small-en-v1.5's shape: passages per second
// for batches of 16 texts of about 300 tokens, and the share of the time spent
// outside ONNX Runtime's Run call (tokenizing, building tensors, pooling,
// normalising). The model directory (onnx/model.onnx and tokenizer.json)
// comes from QUARNEL_BENCH_MODEL_DIR; bench/make_bench_model.py makes one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "embed/embedder_state.hpp"

namespace quarnel::embed {
namespace {

constexpr std::size_t kBatch = 16;
constexpr std::size_t kTokens = 300;

constexpr const char* kProse =
    "## Install the server\n\nThe server reads a markdown document tree, splits every file at its headings and "
    "keeps each chunk with its vector in one database file. To install it, download the release for your system, "
    "put the program on your path and run the index command over the directory that holds your notes. A second "
    "run only embeds the files whose content changed since the first one, so keeping the index fresh is cheap. "
    "Search combines keyword scores with vector similarity: a query such as \"how do I configure the cache?\" "
    "finds the section about cache settings even when it never uses the word configure. Results name the file "
    "and the chunk, e.g. guide/setup.md#3, and show a short preview of the text. If the model files are missing, "
    "the first start downloads them (about 130 MB) into the user's cache directory; later starts work offline. "
    "Errors are reported with their causes, one per line, and the exit status tells scripts what happened.";

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// `count` different texts of about `tokens` tokens each: the prose with its
// words rotated, repeated until long enough.
std::vector<std::string> make_texts(const Tokenizer& tok, std::size_t count, std::size_t tokens) {
  const std::vector<std::string> words = words_of(kProse);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::string text;
    for (std::size_t i = 0; tok.encode(text).ids.size() < tokens; ++i) {
      if (!text.empty()) text += ' ';
      text += words[(i + 7 * t) % words.size()];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

Embedder* bench_embedder(benchmark::State& state) {
  static EmbedderPtr embedder;
  const char* dir = std::getenv("QUARNEL_BENCH_MODEL_DIR");
  if (dir == nullptr) {
    state.SkipWithError("set QUARNEL_BENCH_MODEL_DIR to a model directory (bench/make_bench_model.py)");
    return nullptr;
  }
  if (!embedder) embedder = open_embedder(dir, bge_small_en_v15());
  return embedder.get();
}

void BM_EmbedPassages(benchmark::State& state) {
  Embedder* e = bench_embedder(state);
  if (e == nullptr) return;
  const std::vector<std::string> texts = make_texts(e->tokenizer, kBatch, kTokens);
  benchmark::DoNotOptimize(embed_passages(*e, texts));  // warm-up

  const auto run_before = e->session.run_time();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(embed_passages(*e, texts));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const std::chrono::duration<double> run = e->session.run_time() - run_before;

  const TokenBatch batch = e->tokenizer.encode_batch(texts);
  state.counters["passages/s"] =
      benchmark::Counter(static_cast<double>(kBatch * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["outside_run_%"] = 100.0 * (wall.count() - run.count()) / wall.count();
  state.counters["tokens/text"] = static_cast<double>(batch.cols);
}
BENCHMARK(BM_EmbedPassages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

// One query as semantic_search embeds it: the query prefix and a short
// question, one text in one run. p50 and p99 over the iterations.
void BM_EmbedQuery(benchmark::State& state) {
  Embedder* e = bench_embedder(state);
  if (e == nullptr) return;
  benchmark::DoNotOptimize(embed_query(*e, "warm-up"));
  std::vector<double> ms;
  const auto run_before = e->session.run_time();
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(embed_query(*e, fmt::format("how to install the {} server", i++)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const std::chrono::duration<double, std::milli> run = e->session.run_time() - run_before;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["run_ms"] = run.count() / static_cast<double>(ms.size());
}
BENCHMARK(BM_EmbedQuery)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// The tokenizer's part alone: one batch of 16 texts, padded.
void BM_TokenizeBatch(benchmark::State& state) {
  Embedder* e = bench_embedder(state);
  if (e == nullptr) return;
  const std::vector<std::string> texts = make_texts(e->tokenizer, kBatch, kTokens);
  for (auto _ : state) benchmark::DoNotOptimize(e->tokenizer.encode_batch(texts));
  state.counters["passages/s"] =
      benchmark::Counter(static_cast<double>(kBatch * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::embed
