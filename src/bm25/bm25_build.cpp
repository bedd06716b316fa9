#include <cstring>
#include <utility>

#include "bm25/bm25.hpp"
#include "bm25/token_scan.hpp"
#include "bm25/vocabulary.hpp"
#include "util/parallel.hpp"

namespace quarnel::bm25 {
namespace detail {
namespace {

// Below this many documents per part, splitting costs more than it saves.
constexpr std::size_t kMinDocsPerPart = 4096;
constexpr std::size_t kMaxParts = 8;

// A small direct-mapped cache in front of the vocabulary. Word frequencies
// are skewed, so most tokens are a few thousand short terms; caching them
// with their bytes inline saves the cache misses of the full table.
class TermCache {
 public:
  TermCache() : entries_(kEntries) {}

  std::uint32_t intern(Vocabulary& vocab, std::string_view term) {
    const std::uint32_t hash = hash_term(term);
    if (term.size() > 16) return detail::intern(vocab, term, hash);
    // Terms hold no NUL (it is no word character), so zero padding keeps
    // different terms different.
    std::uint64_t words[2] = {0, 0};
    std::memcpy(words, term.data(), term.size());
    Entry& e = entries_[hash & (kEntries - 1)];
    if (e.id_plus_one != 0 && e.hash == hash && e.w0 == words[0] && e.w1 == words[1]) return e.id_plus_one - 1;
    const std::uint32_t id = detail::intern(vocab, term, hash);
    e = {words[0], words[1], hash, id + 1};
    return id;
  }

 private:
  struct Entry {
    std::uint64_t w0 = 0, w1 = 0;
    std::uint32_t hash = 0, id_plus_one = 0;
  };
  static constexpr std::size_t kEntries = 1 << 13;
  std::vector<Entry> entries_;
};

Bm25Part count_part(std::span<const std::string_view> texts, std::size_t first_doc) {
  Bm25Part part;
  part.doc_len.reserve(texts.size());

  // First pass: every document's distinct terms with their counts, back to
  // back. A term met before in the same document has its count at
  // counts[document's first entry + seen[term].entry]; one record per term
  // keeps that to one memory access.
  struct TermCount {
    std::uint32_t term;
    std::uint32_t tf;
  };
  struct TermState {
    std::uint32_t last_doc = 0;  // document + 1 where the term was last met
    std::uint32_t entry = 0;     // its position among that document's terms
    std::uint32_t doc_freq = 0;
  };
  std::vector<TermCount> counts;
  std::vector<std::size_t> doc_start{0};
  doc_start.reserve(texts.size() + 1);
  std::vector<TermState> seen;
  TermCache cache;
  std::string scratch;

  for (std::size_t d = 0; d < texts.size(); ++d) {
    const auto doc_mark = static_cast<std::uint32_t>(d + 1);
    const std::size_t first = counts.size();
    std::uint32_t len = 0;
    for_each_token(texts[d], scratch, [&](std::string_view token) {
      ++len;
      const std::uint32_t term = cache.intern(part.vocab, token);
      if (term == seen.size()) seen.emplace_back();
      TermState& state = seen[term];
      if (state.last_doc == doc_mark) {
        ++counts[first + state.entry].tf;
        return;
      }
      state.last_doc = doc_mark;
      state.entry = static_cast<std::uint32_t>(counts.size() - first);
      ++state.doc_freq;
      counts.push_back({term, 1});
    });
    doc_start.push_back(counts.size());
    part.doc_len.push_back(len);
    part.total_len += len;
  }

  // Second pass: regroup by term. Walking the documents in order leaves
  // each term's postings sorted by document.
  const std::size_t n_terms = part.vocab.size();
  part.posting_start.resize(n_terms + 1);
  for (std::size_t t = 0; t < n_terms; ++t) part.posting_start[t + 1] = part.posting_start[t] + seen[t].doc_freq;
  seen = {};
  std::vector<std::size_t> cursor(part.posting_start.begin(), part.posting_start.end() - 1);
  part.postings.resize(counts.size());
  for (std::size_t d = 0; d < texts.size(); ++d) {
    const auto doc = static_cast<std::uint32_t>(first_doc + d);
    for (std::size_t i = doc_start[d]; i < doc_start[d + 1]; ++i) {
      part.postings[cursor[counts[i].term]++] = {doc, counts[i].tf};
    }
  }
  return part;
}

// Joins the parts, in document order, into one index. The vocabularies are
// merged walking each part's table in slot order, that is in hash order, so
// the merged table and its term bytes are visited nearly sequentially; the
// postings are then copied by all parts at once, each into its own ranges.
void merge_parts(std::vector<Bm25Part>& parts, Bm25Index& index, std::size_t n_threads) {
  std::size_t term_bound = 0;
  std::size_t n_postings = 0;
  for (const Bm25Part& part : parts) {
    term_bound += part.vocab.size();
    n_postings += part.postings.size();
  }
  reserve_terms(index.terms, term_bound);

  // For each part's term: its merged id, and where its postings go among
  // that term's postings (the postings of the same term in earlier parts).
  struct Placement {
    std::uint32_t id;
    std::uint32_t offset;
  };
  std::vector<std::vector<Placement>> placements(parts.size());
  std::vector<std::uint32_t> doc_freq;
  doc_freq.reserve(term_bound);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Bm25Part& part = parts[p];
    placements[p].resize(part.vocab.size());
    for (const std::uint64_t entry : part.vocab.slots) {
      if (entry == 0) continue;
      const auto local = static_cast<std::uint32_t>(entry) - 1;
      const std::uint32_t id = intern(index.terms, term_text(part.vocab, local), static_cast<std::uint32_t>(entry >> 32));
      if (id == doc_freq.size()) doc_freq.push_back(0);
      placements[p][local] = {id, doc_freq[id]};
      doc_freq[id] += static_cast<std::uint32_t>(part.posting_start[local + 1] - part.posting_start[local]);
    }
  }

  const std::size_t n_terms = index.terms.size();
  index.posting_start.assign(n_terms + 1, 0);
  for (std::size_t t = 0; t < n_terms; ++t) index.posting_start[t + 1] = index.posting_start[t] + doc_freq[t];
  doc_freq = {};
  index.postings.resize(n_postings);
  util::run_parallel(parts.size(), n_threads, [&](std::size_t p) {
    Bm25Part& part = parts[p];
    for (std::uint32_t t = 0; t < part.vocab.size(); ++t) {
      const std::size_t first = part.posting_start[t];
      const std::size_t count = part.posting_start[t + 1] - first;
      const Placement& to = placements[p][t];
      std::memcpy(index.postings.data() + index.posting_start[to.id] + to.offset, part.postings.data() + first,
                  count * sizeof(Posting));
    }
    part.postings = {};
  });
  index.doc_len.reserve(index.n_docs);
  for (const Bm25Part& part : parts) index.doc_len.insert(index.doc_len.end(), part.doc_len.begin(), part.doc_len.end());
}

// The index from parts already counted; see join_bm25_parts.
Bm25Index join_parts(std::vector<Bm25Part>& parts, std::size_t n_threads) {
  Bm25Index index;
  std::uint64_t total_len = 0;
  for (const Bm25Part& part : parts) {
    index.n_docs += part.doc_len.size();
    total_len += part.total_len;
  }
  if (parts.size() == 1) {
    Bm25Part& only = parts.front();
    index.terms = std::move(only.vocab);
    index.posting_start = std::move(only.posting_start);
    index.postings = std::move(only.postings);
    index.doc_len = std::move(only.doc_len);
  } else if (parts.size() > 1) {
    merge_parts(parts, index, n_threads);
  }
  index.avg_len = index.n_docs == 0 ? 0.0f : static_cast<float>(total_len) / static_cast<float>(index.n_docs);
  return index;
}

}  // namespace

Bm25Index build_in_parts(std::span<const std::string_view> texts, std::size_t parts) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(texts.size(), 1));
  std::vector<Bm25Part> counted(parts);
  util::run_parallel(parts, parts, [&](std::size_t p) {
    const std::size_t first = texts.size() * p / parts;
    const std::size_t last = texts.size() * (p + 1) / parts;
    counted[p] = count_part(texts.subspan(first, last - first), first);
  });
  return join_parts(counted, parts);
}

}  // namespace detail

Bm25Index build_bm25_index(std::span<const std::string_view> texts) {
  const std::size_t parts = std::min(util::worker_count(detail::kMaxParts), texts.size() / detail::kMinDocsPerPart);
  return detail::build_in_parts(texts, parts);
}

Bm25Part count_bm25_part(std::span<const std::string_view> texts, std::size_t first_doc) {
  return detail::count_part(texts, first_doc);
}

Bm25Index join_bm25_parts(std::vector<Bm25Part> parts, std::size_t n_threads) {
  return detail::join_parts(parts, n_threads);
}

}  // namespace quarnel::bm25
