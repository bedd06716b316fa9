#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/filters.hpp"
#include "store/corpus.hpp"

namespace quarnel::embed {
class Embedder;
}

// Ranked retrieval over a loaded Corpus: dense scores (query vector against
// every chunk vector), BM25 scores, filters, reciprocal-rank fusion and the
// final walk with its dense gate and per-file cap.
namespace quarnel::search {

enum class SearchMode : std::uint8_t { Hybrid = 0, Dense = 1, Lexical = 2 };

// "Hybrid", "Dense" or "Lexical".
std::string_view mode_name(SearchMode mode);

// One ranked result. Owns copies of its chunk's fields.
struct SearchHit {
  std::string source_path;
  std::vector<std::string> headings;
  std::string text;
  std::size_t chunk_index = 0;
  nlohmann::json metadata = nlohmann::json::object();
  float score = 0.0f;    // the value the hit was ranked by
  float dense = 0.0f;    // dot product with the query vector (0 in Lexical mode)
  float lexical = 0.0f;  // BM25 score (0 in Dense mode)
};

inline constexpr std::size_t kDefaultLimit = 5;  // a limit of 0 means this
inline constexpr std::size_t kPoolFloor = 50;    // Hybrid keeps max(limit, 50) per list
inline constexpr float kRrfK = 60.0f;
inline constexpr float kDenseGate = 0.3f;  // Hybrid drops hits with lexical 0 and dense below this
inline constexpr std::size_t kPerFileCap = 2;

// Turns the query text into its vector; called at most once per search, and
// never in Lexical mode or when the mask is empty. May throw Error.
using QueryEmbedding = std::function<std::vector<float>(std::string_view query)>;

// Up to `limit` hits (0 means 5) for `query` over `corpus`, in hit order:
// score descending, then source_path bytewise ascending, then chunk_index
// ascending. Runs on the calling thread. The only error is one thrown by
// `embed`, passed up unchanged.
std::vector<SearchHit> hybrid_search(const store::Corpus& corpus, const QueryEmbedding& embed,
                                     std::string_view query, std::size_t limit, SearchMode mode,
                                     const SearchFilters& filters);

// The same with the query embedded by `embedder` (embed::embed_query), which
// the caller must not use from another thread meanwhile.
std::vector<SearchHit> hybrid_search(const store::Corpus& corpus, embed::Embedder& embedder,
                                     std::string_view query, std::size_t limit, SearchMode mode,
                                     const SearchFilters& filters);

// The positions of the `n` highest scores that are strictly greater than 0,
// highest first; equal scores keep ascending position.
std::vector<std::size_t> top_positive_scores(std::span<const float> scores, std::size_t n);

// For each chunk whose flag in `mask` is set, the dot product of `query` and
// its vector over the first min(query, vector) components, summed in 32-bit
// float in component order; 0 for the others. `mask` is empty or has one
// flag per chunk; empty means every chunk. Exposed for the benchmark.
std::vector<float> dense_scores(std::span<const store::IndexedChunk> chunks,
                                std::span<const float> query, std::span<const std::uint8_t> mask);

}  // namespace quarnel::search
