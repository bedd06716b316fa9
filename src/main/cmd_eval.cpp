// The `eval` command: recall at the limit and mean reciprocal rank of the
// hybrid search against a file of golden citations.
#include <fmt/format.h>

#include "embed/embedder.hpp"
#include "main/commands.hpp"
#include "main/eval_cases.hpp"
#include "remote/resolve.hpp"
#include "search/hybrid_search.hpp"
#include "store/compat.hpp"
#include "store/corpus.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::cli {

void run_eval(const EvalArgs& args) {
  const std::filesystem::path path = remote::resolve_db_blocking(args.db);
  store::Connection db = store::open_read_only(path);
  const store::Corpus corpus = store::load_corpus(db);

  const std::string text = context(fmt::format("read evaluation cases {}", util::path_text(args.cases)),
                                   [&] { return util::read_text_file(args.cases); });
  const std::vector<EvalCase> cases = context("parse evaluation cases JSON", [&] { return parse_eval_cases(text); });
  const embed::EmbedderPtr embedder = embed::load_embedder();

  double recall_sum = 0.0;
  double rr_sum = 0.0;
  for (const EvalCase& c : cases) {
    const std::vector<search::SearchHit> hits =
        search::hybrid_search(corpus, *embedder, c.query, args.limit, search::SearchMode::Hybrid, {});
    std::vector<std::string> cites;
    cites.reserve(hits.size());
    for (const search::SearchHit& hit : hits) cites.push_back(fmt::format("{}#{}", hit.source_path, hit.chunk_index));
    const CaseScore score = score_case(c, cites, args.limit);
    recall_sum += score.recall;
    rr_sum += score.reciprocal_rank;
  }
  const double n = static_cast<double>(cases.size());
  const double recall = cases.empty() ? 0.0 : recall_sum / n;
  const double mrr = cases.empty() ? 0.0 : rr_sum / n;
  util::out("cases={} recall@{}={:.4f} mrr={:.4f}\n", cases.size(), args.limit, recall, mrr);
}

}  // namespace quarnel::cli
