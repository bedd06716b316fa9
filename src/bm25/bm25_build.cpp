#include <algorithm>
#include <cstring>
#include <utility>

#include "bm25/bm25.hpp"
#include "bm25/token_scan.hpp"
#include "bm25/vocabulary.hpp"
#include "util/parallel.hpp"

namespace quarnel::bm25 {
namespace {

// Below this many documents per part, splitting costs more than it saves.
constexpr std::size_t kMinDocsPerPart = 4096;
constexpr std::size_t kMaxParts = 8;

}  // namespace

Bm25Part count_bm25_part(std::span<const std::string_view> texts, std::size_t first_doc) {
  using detail::hash_term;
  using detail::intern;
  Bm25Part part;
  part.first_doc = first_doc;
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
  std::string scratch;

  for (std::size_t d = 0; d < texts.size(); ++d) {
    const auto doc_mark = static_cast<std::uint32_t>(d + 1);
    const std::size_t first = counts.size();
    std::uint32_t len = 0;
    detail::for_each_token(texts[d], scratch, [&](std::string_view token) {
      ++len;
      const std::uint32_t term = intern(part.vocab, token, hash_term(token));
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

Bm25Index detail::build_in_parts(std::span<const std::string_view> texts, std::size_t parts) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(texts.size(), 1));
  std::vector<Bm25Part> counted(parts);
  util::run_parallel(parts, parts, [&](std::size_t p) {
    const std::size_t first = texts.size() * p / parts;
    const std::size_t last = texts.size() * (p + 1) / parts;
    counted[p] = count_bm25_part(texts.subspan(first, last - first), first);
  });
  return join_bm25_parts(std::move(counted));
}

Bm25Index build_bm25_index(std::span<const std::string_view> texts) {
  const std::size_t parts = std::min(util::worker_count(kMaxParts), texts.size() / kMinDocsPerPart);
  return detail::build_in_parts(texts, parts);
}

Bm25Index join_bm25_parts(std::vector<Bm25Part> parts) {
  Bm25Index index;
  std::uint64_t total_len = 0;
  for (const Bm25Part& part : parts) {
    index.n_docs += part.doc_len.size();
    total_len += part.total_len;
  }
  // One division in 32-bit float of the two counts converted to float.
  index.avg_len = index.n_docs == 0 ? 0.0f : static_cast<float>(total_len) / static_cast<float>(index.n_docs);
  // Parts without documents would only cost lookups.
  for (Bm25Part& part : parts) {
    if (!part.doc_len.empty()) index.parts.push_back(std::move(part));
  }
  return index;
}

}  // namespace quarnel::bm25
