// The first stage of `index` over a real documentation tree: walk, read and
// chunk (what --dry-run does before printing), and chunking alone on text
// already in memory. The tree comes from QUARNEL_BENCH_DOCS; see README.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index/chunker.hpp"
#include "index/collect.hpp"
#include "index/markdown_headings.hpp"

namespace {

namespace fs = std::filesystem;
using quarnel::index::Chunk;

struct Corpus {
  fs::path root;
  std::vector<std::pair<std::string, std::string>> files;  // source path, text
  std::size_t bytes = 0;
};

// The markdown files of the tree, read once.
const Corpus* corpus() {
  static const Corpus* loaded = [] () -> const Corpus* {
    const char* root = std::getenv("QUARNEL_BENCH_DOCS");
    if (root == nullptr || *root == '\0') return nullptr;
    auto* c = new Corpus{root, {}, 0};
    std::set<std::string> paths;
    for (const Chunk& chunk : quarnel::index::collect_chunks(c->root, true)) paths.insert(chunk.source_path);
    for (const std::string& p : paths) {
      std::ifstream in(c->root / p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      c->bytes += text.str().size();
      c->files.emplace_back(p, text.str());
    }
    return c;
  }();
  return loaded;
}

void report(benchmark::State& state, const Corpus& c, std::size_t chunks) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["chunks"] = static_cast<double>(chunks);
  // Inverted rate of MB per second: the time per MB.
  state.counters["time_per_MB"] = benchmark::Counter(
      static_cast<double>(c.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `step` (which returns what it counted) once per iteration.
template <class F>
void measure(benchmark::State& state, F step) {
  const Corpus* c = corpus();
  if (c == nullptr) return state.SkipWithError("set QUARNEL_BENCH_DOCS to a markdown tree");
  std::size_t count = 0;
  for (auto _ : state) count = step(*c);
  report(state, *c, count);
}

void BM_CollectChunks(benchmark::State& state) {
  measure(state, [](const Corpus& c) {
    auto out = quarnel::index::collect_chunks(c.root, true);
    benchmark::DoNotOptimize(out.data());
    return out.size();
  });
}
BENCHMARK(BM_CollectChunks)->Unit(benchmark::kMillisecond);

void BM_ChunkMarkdown(benchmark::State& state) {
  measure(state, [](const Corpus& c) {
    std::size_t chunks = 0;
    for (const auto& [path, text] : c.files) {
      auto out = quarnel::index::chunk_markdown(path, text);
      benchmark::DoNotOptimize(out.data());
      chunks += out.size();
    }
    return chunks;
  });
}
BENCHMARK(BM_ChunkMarkdown)->Unit(benchmark::kMillisecond);

// The markdown parse alone, to see its share of chunking.
void BM_ParseHeadings(benchmark::State& state) {
  measure(state, [](const Corpus& c) {
    std::size_t headings = 0;
    for (const auto& file : c.files) headings += quarnel::index::parse_headings(file.second).size();
    return headings;
  });
}
BENCHMARK(BM_ParseHeadings)->Unit(benchmark::kMillisecond);

}  // namespace
