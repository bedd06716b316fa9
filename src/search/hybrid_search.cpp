#include "search/hybrid_search.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "bm25/bm25.hpp"

namespace quarnel::search {
namespace {

using store::IndexedChunk;

// A candidate for ranking: a chunk position and the score it is ranked by.
struct Candidate {
  std::size_t pos;
  float score;
};

// Hit order. Only scores > 0 are ever ranked, so no NaN reaches this.
struct HitOrder {
  std::span<const IndexedChunk> chunks;
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.score != b.score) return a.score > b.score;
    const IndexedChunk& x = chunks[a.pos];
    const IndexedChunk& y = chunks[b.pos];
    if (const int c = x.source_path.compare(y.source_path); c != 0) return c < 0;
    return x.chunk_index < y.chunk_index;
  }
};

SearchHit make_hit(std::span<const IndexedChunk> chunks, std::size_t pos, float score, float dense,
                   float lexical) {
  const IndexedChunk& c = chunks[pos];
  return SearchHit{c.source_path, c.headings, c.text, c.chunk_index, c.metadata, score, dense, lexical};
}

// Sequential sum from 0 in component order: the result must not depend on
// how the compiler vectorises, so the reduction is never reassociated.
float dot(const float* q, const float* v, std::size_t m) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < m; ++k) sum += q[k] * v[k];
  return sum;
}

// The hot loop. Eight chunks are summed side by side, one per vector lane,
// each lane adding its chunk's products in component order: the result is
// bit for bit the plain sequential dot product, while the lanes use SIMD and
// the two independent accumulators hide the add latency. Four rows at a
// time are loaded four components wide and transposed, so each component
// becomes one lane-wise multiply-add. GCC vector extensions compile to SSE2,
// which every x86-64 has.
constexpr std::size_t kLanes = 8;
using Float4 = float __attribute__((vector_size(16)));
using Index4 = int __attribute__((vector_size(16)));

// Lanes of a and b (b's numbered 4 to 7), as GCC and clang spell it.
template <int I0, int I1, int I2, int I3>
inline Float4 shuffle(Float4 a, Float4 b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I0, I1, I2, I3);
#else
  return __builtin_shuffle(a, b, Index4{I0, I1, I2, I3});
#endif
}

inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void dot_block(const float* q, std::size_t m, const float* const* rows, float* out) {
  Float4 acc[kLanes / 4] = {};
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    const Float4 q0 = {q[k], q[k], q[k], q[k]};
    const Float4 q1 = {q[k + 1], q[k + 1], q[k + 1], q[k + 1]};
    const Float4 q2 = {q[k + 2], q[k + 2], q[k + 2], q[k + 2]};
    const Float4 q3 = {q[k + 3], q[k + 3], q[k + 3], q[k + 3]};
#pragma GCC unroll 2
    for (std::size_t g = 0; g < kLanes / 4; ++g) {
      const float* const* r = rows + 4 * g;
      const Float4 r0 = load4(r[0] + k), r1 = load4(r[1] + k), r2 = load4(r[2] + k), r3 = load4(r[3] + k);
      const Float4 lo01 = shuffle<0, 4, 1, 5>(r0, r1);
      const Float4 lo23 = shuffle<0, 4, 1, 5>(r2, r3);
      const Float4 hi01 = shuffle<2, 6, 3, 7>(r0, r1);
      const Float4 hi23 = shuffle<2, 6, 3, 7>(r2, r3);
      // cN holds component k + N of the four rows.
      const Float4 c0 = shuffle<0, 1, 4, 5>(lo01, lo23);
      const Float4 c1 = shuffle<2, 3, 6, 7>(lo01, lo23);
      const Float4 c2 = shuffle<0, 1, 4, 5>(hi01, hi23);
      const Float4 c3 = shuffle<2, 3, 6, 7>(hi01, hi23);
      Float4 a = acc[g];
      a = a + q0 * c0;
      a = a + q1 * c1;
      a = a + q2 * c2;
      a = a + q3 * c3;
      acc[g] = a;
    }
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    float sum = acc[j / 4][j % 4];
    for (std::size_t t = k; t < m; ++t) sum += q[t] * rows[j][t];
    out[j] = sum;
  }
}

std::vector<Candidate> positive_candidates(std::span<const float> scores) {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > 0.0f) out.push_back({i, scores[i]});
  }
  return out;
}

// The first `n` candidates in `order`, sorted; the rest is dropped.
template <class Order>
void keep_best(std::vector<Candidate>& candidates, std::size_t n, const Order& order) {
  if (n < candidates.size()) {
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                      candidates.end(), order);
    candidates.resize(n);
  } else {
    std::sort(candidates.begin(), candidates.end(), order);
  }
}

std::vector<Candidate> fuse(std::span<const std::size_t> dense_list,
                            std::span<const std::size_t> lexical_list) {
  std::vector<Candidate> out;
  std::unordered_map<std::size_t, std::size_t> slot;  // chunk position -> index in `out`
  auto add = [&](std::span<const std::size_t> list) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      const float contribution = 1.0f / ((static_cast<float>(r) + kRrfK) + 1.0f);
      const auto [it, inserted] = slot.try_emplace(list[r], out.size());
      if (inserted) {
        out.push_back({list[r], contribution});
      } else {
        out[it->second].score += contribution;
      }
    }
  };
  add(dense_list);
  add(lexical_list);
  return out;
}

std::vector<Candidate> with_raw_scores(std::span<const std::size_t> list, std::span<const float> scores) {
  std::vector<Candidate> out;
  out.reserve(list.size());
  for (const std::size_t pos : list) out.push_back({pos, scores[pos]});
  return out;
}

// Does the chunk a hit came from (the first with its citation) still pass?
bool hit_passes(std::span<const IndexedChunk> chunks, const SearchHit& hit, const SearchFilters& filters) {
  for (const IndexedChunk& c : chunks) {
    if (c.chunk_index == hit.chunk_index && c.source_path == hit.source_path) {
      return chunk_matches_filter(filters, c);
    }
  }
  return false;
}

}  // namespace

std::string_view mode_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::Hybrid:
      return "Hybrid";
    case SearchMode::Dense:
      return "Dense";
    case SearchMode::Lexical:
      return "Lexical";
  }
  return "Hybrid";
}

std::vector<std::size_t> top_positive_scores(std::span<const float> scores, std::size_t n) {
  std::vector<Candidate> candidates = positive_candidates(scores);
  // Positions are unique, so ordering by (score desc, position asc) is the
  // stable sort by score.
  keep_best(candidates, n, [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.pos < b.pos;
  });
  std::vector<std::size_t> out;
  out.reserve(candidates.size());
  for (const Candidate& c : candidates) out.push_back(c.pos);
  return out;
}

std::vector<float> dense_scores(std::span<const IndexedChunk> chunks, std::span<const float> query,
                                std::span<const std::uint8_t> mask) {
  const std::size_t n = chunks.size();
  std::vector<float> out(n, 0.0f);
  const float* q = query.data();
  const std::size_t dim = query.size();
  auto unmasked = [&](std::size_t i) { return mask.empty() || mask[i] != 0; };

  std::size_t i = 0;
  while (i < n) {
    // A full block of unmasked chunks with at least `dim` components each
    // takes the fast path; anything else goes one chunk at a time.
    bool block = i + kLanes <= n;
    for (std::size_t j = 0; block && j < kLanes; ++j) {
      block = unmasked(i + j) && chunks[i + j].vector.size() >= dim;
    }
    if (block) {
      const float* rows[kLanes];
      for (std::size_t j = 0; j < kLanes; ++j) rows[j] = chunks[i + j].vector.data();
      dot_block(q, dim, rows, &out[i]);
      i += kLanes;
      continue;
    }
    if (unmasked(i)) {
      const std::span<const float> v = chunks[i].vector;
      out[i] = dot(q, v.data(), std::min(dim, v.size()));
    }
    ++i;
  }
  return out;
}

std::vector<SearchHit> hybrid_search(const store::Corpus& corpus, const QueryEmbedding& embed,
                                     std::string_view query, std::size_t limit, SearchMode mode,
                                     const SearchFilters& filters) {
  if (limit == 0) limit = kDefaultLimit;
  const std::span<const IndexedChunk> chunks = corpus.chunks;
  const std::size_t n = chunks.size();
  if (n == 0) return {};

  // The mask comes before any embedding: a filter that excludes everything
  // never touches the model.
  const bool filtered = filters_active(filters);
  std::vector<std::uint8_t> mask;
  if (filtered) {
    mask.resize(n);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      mask[i] = chunk_matches_filter(filters, chunks[i]) ? 1 : 0;
      any = any || mask[i] != 0;
    }
    if (!any) return {};
  }

  std::vector<float> dense;
  if (mode == SearchMode::Lexical) {
    dense.assign(n, 0.0f);
  } else {
    const std::vector<float> query_vector = embed(query);
    dense = dense_scores(chunks, query_vector, mask);
  }

  std::vector<float> lexical;
  if (mode == SearchMode::Dense) {
    lexical.assign(n, 0.0f);
  } else {
    const std::vector<std::string> tokens = bm25::tokenize(query);
    lexical = bm25::score_bm25(corpus.bm25, tokens);
    lexical.resize(n, 0.0f);
    if (filtered) {
      for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 0) lexical[i] = 0.0f;
      }
    }
  }

  const HitOrder order{chunks};
  std::vector<SearchHit> hits;
  if (mode != SearchMode::Hybrid) {
    std::vector<Candidate> candidates = positive_candidates(mode == SearchMode::Dense ? dense : lexical);
    keep_best(candidates, limit, order);
    for (const Candidate& c : candidates) {
      hits.push_back(make_hit(chunks, c.pos, c.score, dense[c.pos], lexical[c.pos]));
    }
  } else {
    const std::size_t pool = std::max(limit, kPoolFloor);
    const std::vector<std::size_t> dense_list = top_positive_scores(dense, pool);
    const std::vector<std::size_t> lexical_list = top_positive_scores(lexical, pool);
    std::vector<Candidate> candidates;
    if (!dense_list.empty() && !lexical_list.empty()) {
      candidates = fuse(dense_list, lexical_list);
    } else if (!dense_list.empty()) {
      candidates = with_raw_scores(dense_list, dense);
    } else {
      candidates = with_raw_scores(lexical_list, lexical);
    }
    std::stable_sort(candidates.begin(), candidates.end(), order);

    std::unordered_map<std::string_view, std::size_t> per_path;
    for (const Candidate& c : candidates) {
      if (hits.size() >= limit) break;
      if (!(lexical[c.pos] > 0.0f || dense[c.pos] >= kDenseGate)) continue;
      std::size_t& produced = per_path[chunks[c.pos].source_path];
      if (produced >= kPerFileCap) continue;
      ++produced;
      hits.push_back(make_hit(chunks, c.pos, c.score, dense[c.pos], lexical[c.pos]));
    }
  }

  if (filtered) {
    std::erase_if(hits, [&](const SearchHit& hit) { return !hit_passes(chunks, hit, filters); });
  }
  return hits;
}

}  // namespace quarnel::search
