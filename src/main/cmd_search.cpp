// The `search` and `get` commands: hybrid, dense or lexical search from the
// terminal, and stored chunks by citation.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "embed/embedder.hpp"
#include "main/commands.hpp"
#include "remote/resolve.hpp"
#include "search/chunk_lookup.hpp"
#include "search/hybrid_search.hpp"
#include "store/compat.hpp"
#include "store/corpus.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::cli {
namespace {

constexpr std::size_t kPreviewChars = 237;

std::optional<search::SearchMode> parse_mode(std::string_view text) {
  const std::string word = util::ascii_lowercase(text);
  if (word == "hybrid" || word == "both") return search::SearchMode::Hybrid;
  if (word == "dense" || word == "vector" || word == "semantic") return search::SearchMode::Dense;
  if (word == "lexical" || word == "bm25" || word == "text") return search::SearchMode::Lexical;
  return std::nullopt;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Prints one stored chunk: its citation (with the heading path in brackets
// when it has headings), then its full text.
void print_chunk(const store::IndexedChunk& chunk) {
  if (chunk.headings.empty()) {
    util::out("{}#{}\n", chunk.source_path, chunk.chunk_index);
  } else {
    util::out("{}#{} [{}]\n", chunk.source_path, chunk.chunk_index, fmt::join(chunk.headings, " > "));
  }
  util::out("{}\n", chunk.text);
}

}  // namespace

void run_search(const SearchArgs& args) {
  const std::string joined = join_words(args.query);
  const std::string query(util::trim(joined));
  if (query.empty()) throw Error("usage: quarnel search --db quarnel.db <query>");
  const std::optional<search::SearchMode> mode = parse_mode(args.mode);
  if (!mode) throw Error(fmt::format("unknown --mode {} (expected hybrid, dense, or lexical)", args.mode));
  const search::SearchFilters filters{args.path_prefix, args.heading, args.tag};

  const std::filesystem::path path = remote::resolve_db_blocking(args.db);
  store::Connection db = store::open_read_only(path);
  const store::Corpus corpus = store::load_corpus(db);
  if (corpus.chunks.empty()) throw Error(fmt::format("database {} has no documents", util::path_text(path)));
  const embed::EmbedderPtr embedder = embed::load_embedder();

  const std::vector<search::SearchHit> hits =
      search::hybrid_search(corpus, *embedder, query, args.limit, *mode, filters);
  util::out("query={} mode={} ({} indexed chunks)\n", query, search::mode_name(*mode), corpus.chunks.size());
  for (std::size_t r = 0; r < hits.size(); ++r) {
    const search::SearchHit& hit = hits[r];
    util::out("\n{}. score={:.4f} (dense={:.4f} lexical={:.4f})  {}#{}\n   {}\n", r + 1, hit.score, hit.dense,
              hit.lexical, hit.source_path, hit.chunk_index, util::preview_text(hit.text, kPreviewChars));
  }
}

void run_get(const GetArgs& args) {
  const std::filesystem::path path = remote::resolve_db_blocking(args.db);
  store::Connection db = store::open_read_only(path);
  const store::Corpus corpus = store::load_corpus(db);

  if (args.chunk) {
    for (const store::IndexedChunk& chunk : corpus.chunks) {
      if (chunk.source_path == args.path && chunk.chunk_index == *args.chunk) {
        print_chunk(chunk);
        return;
      }
    }
    throw Error(fmt::format("no chunk {}#{}", args.path, *args.chunk));
  }
  const std::vector<const store::IndexedChunk*> chunks = search::chunks_for_path(corpus.chunks, args.path);
  if (chunks.empty()) throw Error(fmt::format("no chunks for {}", args.path));
  for (const store::IndexedChunk* chunk : chunks) {
    print_chunk(*chunk);
    util::out("\n");
  }
}

}  // namespace quarnel::cli
