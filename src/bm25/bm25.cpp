#include "bm25/bm25.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "bm25/token_scan.hpp"
#include "bm25/vocabulary.hpp"

namespace quarnel::bm25 {
namespace detail {
namespace {

constexpr std::size_t kMinSlots = 1 << 12;

// The slot where `term` lives, or the free slot where it would go.
std::size_t probe(const Vocabulary& vocab, std::string_view term, std::uint32_t hash) {
  const std::size_t mask = vocab.slots.size() - 1;
  for (std::size_t slot = home_slot(hash, vocab.slots.size());; slot = (slot + 1) & mask) {
    const std::uint64_t entry = vocab.slots[slot];
    if (entry == 0) return slot;
    if (static_cast<std::uint32_t>(entry >> 32) == hash &&
        term_text(vocab, static_cast<std::uint32_t>(entry) - 1) == term) {
      return slot;
    }
  }
}

void rehash(Vocabulary& vocab, std::size_t n_slots) {
  std::vector<std::uint64_t> slots(n_slots, 0);
  const std::size_t mask = n_slots - 1;
  for (const std::uint64_t entry : vocab.slots) {
    if (entry == 0) continue;
    std::size_t slot = home_slot(static_cast<std::uint32_t>(entry >> 32), n_slots);
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = entry;
  }
  vocab.slots = std::move(slots);
}

}  // namespace

// Multiply-xorshift over 8-byte words.
std::uint32_t hash_term(std::string_view term) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ term.size();
  const char* p = term.data();
  std::size_t n = term.size();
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

std::uint32_t find_term(const Vocabulary& vocab, std::string_view term, std::uint32_t hash) {
  if (vocab.slots.empty()) return kNoTerm;
  const std::uint64_t entry = vocab.slots[probe(vocab, term, hash)];
  return entry == 0 ? kNoTerm : static_cast<std::uint32_t>(entry) - 1;
}

std::uint32_t intern(Vocabulary& vocab, std::string_view term, std::uint32_t hash) {
  if (vocab.slots.empty()) vocab.slots.assign(kMinSlots, 0);
  std::size_t slot = probe(vocab, term, hash);
  if (vocab.slots[slot] != 0) return static_cast<std::uint32_t>(vocab.slots[slot]) - 1;
  // Keep the table at most half full.
  if ((vocab.size() + 1) * 2 > vocab.slots.size()) {
    rehash(vocab, vocab.slots.size() * 2);
    slot = probe(vocab, term, hash);
  }
  const auto id = static_cast<std::uint32_t>(vocab.size());
  vocab.bytes.append(term);
  vocab.start.push_back(vocab.bytes.size());
  vocab.slots[slot] = (static_cast<std::uint64_t>(hash) << 32) | (id + 1);
  return id;
}

}  // namespace detail

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string scratch;
  detail::for_each_token(text, scratch, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

namespace {

// The postings of `term` in `part`; empty when the part lacks it.
std::span<const Posting> postings_of(const Bm25Part& part, std::string_view term, std::uint32_t hash) {
  const std::uint32_t id = detail::find_term(part.vocab, term, hash);
  if (id == detail::kNoTerm) return {};
  const std::size_t first = part.posting_start[id];
  return std::span<const Posting>(part.postings).subspan(first, part.posting_start[id + 1] - first);
}

// The part that holds document `doc`. REQUIRES: doc < index.n_docs.
const Bm25Part& part_of(const Bm25Index& index, std::size_t doc) {
  const auto after = std::upper_bound(index.parts.begin(), index.parts.end(), doc,
                                      [](std::size_t d, const Bm25Part& part) { return d < part.first_doc; });
  return *(after - 1);
}

}  // namespace

std::uint32_t doc_freq(const Bm25Index& index, std::string_view term) {
  const std::uint32_t hash = detail::hash_term(term);
  std::size_t df = 0;
  for (const Bm25Part& part : index.parts) df += postings_of(part, term, hash).size();
  return static_cast<std::uint32_t>(df);
}

std::uint32_t term_freq(const Bm25Index& index, std::size_t doc, std::string_view term) {
  const std::span<const Posting> postings = postings_of(part_of(index, doc), term, detail::hash_term(term));
  const auto it = std::lower_bound(postings.begin(), postings.end(), doc,
                                   [](const Posting& p, std::size_t d) { return p.doc < d; });
  return it != postings.end() && it->doc == doc ? it->tf : 0;
}

std::size_t doc_len(const Bm25Index& index, std::size_t doc) {
  const Bm25Part& part = part_of(index, doc);
  return part.doc_len[doc - part.first_doc];
}

std::vector<float> score_bm25(const Bm25Index& index, std::span<const std::string> query_tokens) {
  std::vector<float> scores(index.n_docs, 0.0f);
  if (index.n_docs == 0 || query_tokens.empty()) return scores;

  // Distinct terms in order of first occurrence; the order fixes the order
  // of the float additions below, so it must not depend on the set.
  std::vector<std::string_view> terms;
  std::unordered_set<std::string_view> seen;
  seen.reserve(query_tokens.size());
  for (const std::string& token : query_tokens) {
    if (seen.insert(token).second) terms.push_back(token);
  }

  // `avg_len > 1` is false for NaN, which therefore counts as 1 as well.
  const float avgdl = index.avg_len > 1.0f ? index.avg_len : 1.0f;
  const auto n = static_cast<float>(index.n_docs);
  std::vector<std::span<const Posting>> postings(index.parts.size());
  // Each document receives the terms' contributions in query order, exactly
  // as a scan over all documents per term would add them; documents without
  // the term get nothing added, as in that scan. Every operation below is a
  // separate 32-bit float step (the build targets generic x86-64, so no
  // fused multiply-add is formed).
  for (const std::string_view term : terms) {
    const std::uint32_t hash = detail::hash_term(term);
    std::size_t df_count = 0;
    for (std::size_t p = 0; p < index.parts.size(); ++p) {
      postings[p] = postings_of(index.parts[p], term, hash);
      df_count += postings[p].size();
    }
    if (df_count == 0) continue;
    const auto df = static_cast<float>(df_count);
    const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (std::size_t p = 0; p < index.parts.size(); ++p) {
      const Bm25Part& part = index.parts[p];
      for (const Posting& posting : postings[p]) {
        const auto tf = static_cast<float>(posting.tf);
        const auto len = static_cast<float>(part.doc_len[posting.doc - part.first_doc]);
        const float numerator = tf * 2.2f * idf;
        const float denominator = ((len * 0.75f) / avgdl + 0.25f) * 1.2f + tf;
        scores[posting.doc] += numerator / denominator;
      }
    }
  }
  return scores;
}

}  // namespace quarnel::bm25
