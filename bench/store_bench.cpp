// Corpus load and BM25 scoring over a synthetic index of 100,000 chunks of
// about 1 KB of text each, with 384-float vectors.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "random_vectors.hpp"
#include "bm25/bm25.hpp"
#include "store/compat.hpp"
#include "store/corpus.hpp"
#include "store/write_transaction.hpp"

namespace {

using namespace quarnel;

constexpr int kFiles = 1000;
constexpr int kChunksPerFile = 100;
constexpr std::size_t kTextBytes = 1000;
constexpr std::size_t kVocabulary = 20000;

// Distinct made-up words: the index written in base 20 with syllables for
// digits. The query uses ranks 0, 100 and 5000.
std::vector<std::string> make_vocabulary() {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "ven", "dor",
                                           "al", "es", "ith", "un", "ber", "gra", "sh", "qu", "ex", "zo"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < kVocabulary; ++i) {
    std::string w;
    std::size_t n = i;
    do {
      w += kSyllables[n % 20];
      n /= 20;
    } while (n > 0);
    words.push_back(w.size() < 4 ? w + "ve" : w);
  }
  return words;
}

// About `kTextBytes` of text drawn with a Zipf-like skew, with some
// capitals, punctuation and hyphenated compounds.
std::string make_text(std::mt19937& rng, const std::vector<std::string>& words, int file, int chunk) {
  std::string text = "Document " + std::to_string(file) + " > Section " + std::to_string(chunk) + "\n\n";
  std::uniform_real_distribution<double> u(0.0, 1.0);
  while (text.size() < kTextBytes) {
    const auto rank = static_cast<std::size_t>(std::exp(u(rng) * std::log(static_cast<double>(kVocabulary)))) - 1;
    std::string w = words[std::min(rank, kVocabulary - 1)];
    if (rng() % 10 == 0) w[0] = static_cast<char>(w[0] - 32);
    text += w;
    const unsigned r = rng() % 20;
    text += r == 0 ? ". " : r == 1 ? ", " : r == 2 ? "-" : " ";
  }
  return text;
}

struct BenchDb {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::size_t text_bytes = 0;
  std::size_t vector_bytes = 0;
  std::vector<std::string> vocabulary;

  ~BenchDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const BenchDb& bench_db() {
  static BenchDb db = [] {
    BenchDb b;
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    b.dir = pattern;
    b.path = b.dir / "bench.db";
    std::mt19937 rng(42);
    b.vocabulary = make_vocabulary();
    store::Connection conn = store::open_for_index(b.path);
    const std::string hash(64, '0');
    constexpr int kFilesPerWrite = 50;
    for (int first = 0; first < kFiles; first += kFilesPerWrite) {
      std::vector<std::string> paths;
      std::vector<std::vector<store::Chunk>> chunks(kFilesPerWrite);
      std::vector<std::vector<std::vector<float>>> vectors(kFilesPerWrite);
      for (int f = 0; f < kFilesPerWrite; ++f) paths.push_back("docs/file-" + std::to_string(first + f) + ".md");
      std::vector<store::FileWrite> files;
      for (int f = 0; f < kFilesPerWrite; ++f) {
        for (int c = 0; c < kChunksPerFile; ++c) {
          store::Chunk chunk;
          chunk.source_path = paths[f];
          chunk.chunk_index = static_cast<std::uint64_t>(c);
          chunk.text = make_text(rng, b.vocabulary, first + f, c);
          chunk.headings = {"Document " + std::to_string(first + f), "Section " + std::to_string(c)};
          chunk.metadata = {{"_chunk_id", "section-" + std::to_string(c)}, {"_start_line", c * 10 + 1},
                            {"_end_line", c * 10 + 9}, {"tags", {"bench"}}};
          b.text_bytes += chunk.text.size();
          std::vector<float> v = bench::random_unit_vector(rng);
          b.vector_bytes += v.size() * sizeof(float);
          chunks[f].push_back(std::move(chunk));
          vectors[f].push_back(std::move(v));
        }
        files.push_back({paths[f], hash, chunks[f], vectors[f]});
      }
      store::write_index(conn, files, {}, std::nullopt);
    }
    return b;
  }();
  return db;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Peak resident bytes since the last reset_peak().
std::size_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr double kMiB = 1024.0 * 1024.0;

void BM_LoadCorpus(benchmark::State& state) {
  const BenchDb& db = bench_db();
  double added = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t before = resident_bytes();
    reset_peak();
    std::optional<store::Corpus> corpus;
    state.ResumeTiming();

    store::Connection conn = store::open_read_only(db.path);
    corpus.emplace(store::load_corpus(conn));

    state.PauseTiming();
    added = static_cast<double>(resident_bytes() - before);
    peak = static_cast<double>(peak_bytes() - before);
    benchmark::DoNotOptimize(corpus->chunks.data());
    corpus.reset();
    state.ResumeTiming();
  }
  const double data = static_cast<double>(db.text_bytes + db.vector_bytes);
  state.counters["chunks"] = kFiles * kChunksPerFile;
  state.counters["data_MiB"] = data / kMiB;
  state.counters["rss_MiB"] = added / kMiB;
  state.counters["peak_MiB"] = peak / kMiB;
  state.counters["rss_per_data"] = added / data;
}
BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScoreBm25(benchmark::State& state) {
  const BenchDb& db = bench_db();
  static const store::Corpus corpus = [&] {
    store::Connection conn = store::open_read_only(db.path);
    return store::load_corpus(conn);
  }();
  const std::string query = db.vocabulary[0] + " " + db.vocabulary[100] + " " + db.vocabulary[5000];
  const std::vector<std::string> tokens = bm25::tokenize(query);
  for (auto _ : state) {
    std::vector<float> scores = bm25::score_bm25(corpus.bm25, tokens);
    benchmark::DoNotOptimize(scores.data());
  }
  state.counters["query_terms"] = static_cast<double>(tokens.size());
  state.counters["matching_docs"] = static_cast<double>(bm25::doc_freq(corpus.bm25, tokens[0]) +
                                                        bm25::doc_freq(corpus.bm25, tokens[1]) +
                                                        bm25::doc_freq(corpus.bm25, tokens[2]));
}
BENCHMARK(BM_ScoreBm25)->Unit(benchmark::kMicrosecond);

}  // namespace
