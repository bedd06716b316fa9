#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/reload.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "search/hybrid_search.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace quarnel::mcp {
namespace {

constexpr std::uint64_t kDefaultLimit = 5;
constexpr std::uint64_t kMaxLimit = 20;

// For tests: QUARNEL_TEST_EMBEDDER_DELAY_MS makes every search hold the
// embedder lock this many milliseconds before it takes the corpus lock, so
// that tests can keep a search waiting on the embedder.
std::chrono::milliseconds test_embedder_delay() {
  static const std::chrono::milliseconds delay = [] {
    const char* text = std::getenv("QUARNEL_TEST_EMBEDDER_DELAY_MS");
    return std::chrono::milliseconds(text == nullptr ? 0 : std::strtol(text, nullptr, 10));
  }();
  return delay;
}

std::string render_hits(std::string_view query, const std::vector<search::SearchHit>& hits) {
  std::string out = fmt::format("Results for {} (hybrid):\n", query);
  if (hits.empty()) return out + "(no hits)\n";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const search::SearchHit& hit = hits[i];
    const std::string headings = hit.headings.empty() ? "" : fmt::format(" [{}]", fmt::join(hit.headings, " > "));
    const auto id = hit.metadata.find("_chunk_id");
    const std::string chunk_id = id != hit.metadata.end() && id->is_string() ? id->get<std::string>() : "";
    out += fmt::format("\n{}. score={:.4f} (dense={:.4f} lexical={:.4f})  {}#{}{} id={}\n{}\n", i + 1, hit.score,
                       hit.dense, hit.lexical, hit.source_path, hit.chunk_index, headings, chunk_id, hit.text);
  }
  return out + "\nUse get_document with source_path and chunk_index to fetch a full citation.\n";
}

}  // namespace

std::string tool_semantic_search(const SearchRequest& request, McpServer& server) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  if (util::trim(request.query).empty()) return "error: query is required";
  reload_if_changed(server);

  auto embedder = server.embedder.lock();
  if (embedder.poisoned()) return "error: embedder lock poisoned; restart the server";
  if (const auto delay = test_embedder_delay(); delay.count() > 0) std::this_thread::sleep_for(delay);
  auto corpus = server.corpus.lock();
  if (corpus.poisoned()) return "error: index lock poisoned; restart the server";

  const search::SearchFilters filters{request.path_prefix, request.heading, request.tag};
  try {
    const std::vector<search::SearchHit> hits =
        search::hybrid_search(*corpus, **embedder, request.query, limit, search::SearchMode::Hybrid, filters);
    return render_hits(request.query, hits);
  } catch (const Error& e) {
    return error_text(e);
  }
  // The guards release the corpus first, then the embedder.
}

}  // namespace quarnel::mcp
