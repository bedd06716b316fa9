#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The evaluation cases file of `eval` and the per-case measures.
namespace quarnel::cli {

// One evaluation case: a query (used as written) and the citations
// ("source_path#chunk_index") expected among its hits; may be empty and may
// repeat an entry.
struct EvalCase {
  std::string query;
  std::vector<std::string> relevant;
};

// Parses a cases file: one JSON array, surrounded by nothing but white
// space, of objects {"query": "...", "relevant": ["..."]} (other members
// ignored, each of the two exactly once) or two-element arrays
// ["query", ["..."]]. Throws Error with a message that ends
// " at line L column C" (column in characters, both from 1), e.g.
// "missing field `relevant` at line 1 column 18".
std::vector<EvalCase> parse_eval_cases(std::string_view text);

struct CaseScore {
  double recall = 0.0;
  double reciprocal_rank = 0.0;
};

// Recall at `limit` and reciprocal rank of one case, given the citations of
// its hits in rank order. With no relevant entry, recall is 1 only when
// there is no hit, and the reciprocal rank is 0. Otherwise recall counts
// the first min(limit, hits) citations found in `relevant`, divided by its
// size (repeats counted); the reciprocal rank looks at every hit.
CaseScore score_case(const EvalCase& c, std::span<const std::string> cites, std::uint64_t limit);

}  // namespace quarnel::cli
