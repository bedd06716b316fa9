#include "bm25/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bm25/token_scan.hpp"

namespace quarnel::bm25 {
namespace {

constexpr std::uint32_t kNoTerm = UINT32_MAX;

// A fast non-cryptographic hash for short terms (multiply-xorshift over
// 8-byte words). The corpus is the user's own text, so no keyed hash.
std::uint32_t hash_term(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  h *= 0xFF51AFD7ED558CCDull;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::string_view term_text(const Bm25Index& index, std::uint32_t id) {
  return std::string_view(index.term_bytes).substr(index.term_start[id], index.term_start[id + 1] - index.term_start[id]);
}

// The slot where `term` lives, or the free slot where it would go.
std::size_t probe(const Bm25Index& index, std::string_view term, std::uint32_t hash) {
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index.slots[slot];
    if (entry == 0) return slot;
    const std::uint32_t id = entry - 1;
    if (index.term_hash[id] == hash && term_text(index, id) == term) return slot;
  }
}

std::uint32_t find_term(const Bm25Index& index, std::string_view term) {
  if (index.slots.empty()) return kNoTerm;
  const std::uint32_t entry = index.slots[probe(index, term, hash_term(term))];
  return entry == 0 ? kNoTerm : entry - 1;
}

void grow_slots(Bm25Index& index) {
  std::vector<std::uint32_t> slots(index.slots.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < index.term_hash.size(); ++id) {
    std::size_t slot = index.term_hash[id] & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = id + 1;
  }
  index.slots = std::move(slots);
}

// The id of `term`, added to the vocabulary when new.
std::uint32_t intern(Bm25Index& index, std::string_view term) {
  const std::uint32_t hash = hash_term(term);
  std::size_t slot = probe(index, term, hash);
  if (index.slots[slot] != 0) return index.slots[slot] - 1;
  // Keep the table at most half full.
  if ((index.term_hash.size() + 1) * 2 > index.slots.size()) {
    grow_slots(index);
    slot = probe(index, term, hash);
  }
  const auto id = static_cast<std::uint32_t>(index.term_hash.size());
  index.term_bytes.append(term);
  index.term_start.push_back(index.term_bytes.size());
  index.term_hash.push_back(hash);
  index.slots[slot] = id + 1;
  return id;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string scratch;
  detail::for_each_token(text, scratch, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

Bm25Index build_bm25_index(std::span<const std::string_view> texts) {
  Bm25Index index;
  index.n_docs = texts.size();
  index.term_start.push_back(0);
  index.slots.assign(1 << 12, 0);
  index.doc_len.reserve(texts.size());

  // First pass: every document's distinct terms with their counts, back to
  // back. `last_doc` and `entry_of` make counting O(1) per token: a term
  // seen before in the same document has its entry at entry_of[term].
  struct TermCount {
    std::uint32_t term;
    std::uint32_t tf;
  };
  std::vector<TermCount> counts;
  std::vector<std::size_t> doc_start{0};
  doc_start.reserve(texts.size() + 1);
  std::vector<std::uint32_t> doc_freq;
  std::vector<std::uint32_t> last_doc;  // document + 1 where the term was last seen
  std::vector<std::size_t> entry_of;
  std::uint64_t total_len = 0;
  std::string scratch;

  for (std::size_t d = 0; d < texts.size(); ++d) {
    const auto doc_mark = static_cast<std::uint32_t>(d + 1);
    std::uint32_t len = 0;
    detail::for_each_token(texts[d], scratch, [&](std::string_view token) {
      ++len;
      const std::uint32_t term = intern(index, token);
      if (term == last_doc.size()) {
        last_doc.push_back(0);
        entry_of.push_back(0);
        doc_freq.push_back(0);
      }
      if (last_doc[term] == doc_mark) {
        ++counts[entry_of[term]].tf;
        return;
      }
      last_doc[term] = doc_mark;
      entry_of[term] = counts.size();
      counts.push_back({term, 1});
      ++doc_freq[term];
    });
    doc_start.push_back(counts.size());
    index.doc_len.push_back(len);
    total_len += len;
  }
  last_doc = {};
  entry_of = {};

  // Second pass: transpose into postings grouped by term; walking the
  // documents in order leaves each term's postings sorted by document.
  const std::size_t n_terms = doc_freq.size();
  index.posting_start.assign(n_terms + 1, 0);
  for (std::size_t t = 0; t < n_terms; ++t) index.posting_start[t + 1] = index.posting_start[t] + doc_freq[t];
  std::vector<std::size_t> cursor(index.posting_start.begin(), index.posting_start.end() - 1);
  index.postings.resize(counts.size());
  for (std::size_t d = 0; d < texts.size(); ++d) {
    for (std::size_t i = doc_start[d]; i < doc_start[d + 1]; ++i) {
      index.postings[cursor[counts[i].term]++] = {static_cast<std::uint32_t>(d), counts[i].tf};
    }
  }

  index.avg_len = texts.empty() ? 0.0f : static_cast<float>(total_len) / static_cast<float>(texts.size());
  return index;
}

std::uint32_t doc_freq(const Bm25Index& index, std::string_view term) {
  const std::uint32_t id = find_term(index, term);
  if (id == kNoTerm) return 0;
  return static_cast<std::uint32_t>(index.posting_start[id + 1] - index.posting_start[id]);
}

std::uint32_t term_freq(const Bm25Index& index, std::size_t doc, std::string_view term) {
  const std::uint32_t id = find_term(index, term);
  if (id == kNoTerm) return 0;
  const auto first = index.postings.begin() + static_cast<std::ptrdiff_t>(index.posting_start[id]);
  const auto last = index.postings.begin() + static_cast<std::ptrdiff_t>(index.posting_start[id + 1]);
  const auto it = std::lower_bound(first, last, doc, [](const Bm25Index::Posting& p, std::size_t d) { return p.doc < d; });
  return it != last && it->doc == doc ? it->tf : 0;
}

std::vector<float> score_bm25(const Bm25Index& index, std::span<const std::string> query_tokens) {
  std::vector<float> scores(index.n_docs, 0.0f);
  if (index.n_docs == 0 || query_tokens.empty()) return scores;

  std::vector<std::string_view> terms;
  for (const std::string& token : query_tokens) {
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(token);
  }

  // `avg_len > 1` is false for NaN, which therefore counts as 1 as well.
  const float avgdl = index.avg_len > 1.0f ? index.avg_len : 1.0f;
  const auto n = static_cast<float>(index.n_docs);
  // Each document receives the terms' contributions in query order, exactly
  // as a scan over all documents per term would add them; documents without
  // the term get nothing added, as in that scan. Every operation below is a
  // separate 32-bit float step (the build targets generic x86-64, so no
  // fused multiply-add is formed).
  for (const std::string_view term : terms) {
    const std::uint32_t id = find_term(index, term);
    if (id == kNoTerm) continue;
    const std::size_t first = index.posting_start[id];
    const std::size_t last = index.posting_start[id + 1];
    const auto df = static_cast<float>(last - first);
    const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (std::size_t i = first; i < last; ++i) {
      const Bm25Index::Posting& p = index.postings[i];
      const auto tf = static_cast<float>(p.tf);
      const auto len = static_cast<float>(index.doc_len[p.doc]);
      const float numerator = tf * 2.2f * idf;
      const float denominator = ((len * 0.75f) / avgdl + 0.25f) * 1.2f + tf;
      scores[p.doc] += numerator / denominator;
    }
  }
  return scores;
}

}  // namespace quarnel::bm25
