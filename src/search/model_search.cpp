// hybrid_search with the loaded model. Kept apart from the ranking so that
// code ranking with a given query vector links without the embedder.
#include "embed/embedder.hpp"
#include "search/hybrid_search.hpp"

namespace quarnel::search {

std::vector<SearchHit> hybrid_search(const store::Corpus& corpus, embed::Embedder& embedder,
                                     std::string_view query, std::size_t limit, SearchMode mode,
                                     const SearchFilters& filters) {
  const QueryEmbedding embed = [&embedder](std::string_view text) { return embed::embed_query(embedder, text); };
  return hybrid_search(corpus, embed, query, limit, mode, filters);
}

}  // namespace quarnel::search
