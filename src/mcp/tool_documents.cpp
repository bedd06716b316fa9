#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/reload.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "search/chunk_lookup.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::mcp {
namespace {

constexpr std::uint64_t kDefaultListLimit = 50;
constexpr std::uint64_t kMaxListLimit = 200;
constexpr std::size_t kPreviewChars = 157;
constexpr std::size_t kMaxDocumentChunks = 50;

// One row of the listing query.
struct ListRow {
  std::int64_t id = 0;
  std::string source_path;
  std::int64_t chunk_index = 0;
  std::string text;
  std::string headings;  // the stored JSON array
  std::string metadata;  // the stored JSON object
};

ListRow map_list_row(const store::Statement& row) {
  return {row.read_int64(0),          std::string(row.read_text(1)), row.read_int64(2),
          std::string(row.read_text(3)), std::string(row.read_text(4)), std::string(row.read_text(5))};
}

// `prefix` with "\", "%" and "_" escaped for LIKE ... ESCAPE '\', then "%".
std::string like_pattern(std::string_view prefix) {
  std::string out;
  for (const char ch : prefix) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

// The stored headings joined with " > ", or "(root)" when there are none
// or the text is not a JSON array of strings.
std::string listed_headings(std::string_view stored) {
  const std::optional<Json> headings = util::parse_json(stored);
  if (!headings || !headings->is_array() || headings->empty()) return "(root)";
  std::vector<std::string> parts;
  for (const auto& h : *headings) {
    if (!h.is_string()) return "(root)";
    parts.push_back(h.get<std::string>());
  }
  return fmt::format("{}", fmt::join(parts, " > "));
}

std::int64_t to_int64(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::vector<ListRow> query_rows(store::Connection& db, std::string_view prefix, std::uint64_t limit,
                                std::uint64_t offset) {
  std::vector<ListRow> rows;
  if (prefix.empty()) {
    store::Statement st = db.prepare(
        "SELECT id, source_path, chunk_index, text, headings, metadata FROM documents "
        "ORDER BY source_path, chunk_index LIMIT ?1 OFFSET ?2");
    st.bind_int64(1, to_int64(limit));
    st.bind_int64(2, to_int64(offset));
    while (st.step()) rows.push_back(map_list_row(st));
  } else {
    store::Statement st = db.prepare(
        "SELECT id, source_path, chunk_index, text, headings, metadata FROM documents "
        "WHERE source_path LIKE ?1 ESCAPE '\\' ORDER BY source_path, chunk_index LIMIT ?2 OFFSET ?3");
    st.bind_text(1, like_pattern(prefix));
    st.bind_int64(2, to_int64(limit));
    st.bind_int64(3, to_int64(offset));
    while (st.step()) rows.push_back(map_list_row(st));
  }
  return rows;
}

}  // namespace

std::string tool_list_documents(const ListRequest& request, McpServer& server) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  const std::uint64_t offset = request.offset.value_or(0);
  reload_if_changed(server);

  auto connection = server.connection.lock();
  if (connection.poisoned()) return "error: database lock poisoned; restart the server";
  const std::string prefix(util::trim(request.path_prefix ? *request.path_prefix : std::string_view()));
  std::vector<ListRow> rows;
  try {
    rows = query_rows(*connection, prefix, limit, offset);
  } catch (const Error& e) {
    return error_text(e);
  }
  std::string out = fmt::format("Showing {} document chunks:\n", rows.size());
  for (const ListRow& row : rows) {
    out += fmt::format("- {}#{} [{}] {}\n", row.source_path, row.chunk_index, listed_headings(row.headings),
                       util::preview_text(row.text, kPreviewChars));
  }
  return out;
}

std::string tool_get_document(const GetDocumentRequest& request, McpServer& server) {
  const std::string path(util::trim(request.source_path));
  if (path.empty()) return "error: source_path is required";
  reload_if_changed(server);

  auto corpus = server.corpus.lock();
  if (corpus.poisoned()) return "error: index lock poisoned; restart the server";
  if (request.chunk_index) {
    for (const store::IndexedChunk& chunk : corpus->chunks) {
      if (chunk.source_path == path && chunk.chunk_index == *request.chunk_index) return render_chunk_citation(chunk);
    }
    return fmt::format("error: no chunk {}#{}", path, *request.chunk_index);
  }
  const std::vector<const store::IndexedChunk*> chunks = search::chunks_for_path(corpus->chunks, path);
  if (chunks.empty()) return fmt::format("error: no chunks for {}", path);
  const std::size_t shown = std::min(chunks.size(), kMaxDocumentChunks);
  std::string out = fmt::format("{} of {} chunk(s) in {}:\n", shown, chunks.size(), path);
  for (std::size_t i = 0; i < shown; ++i) {
    out += "\n";
    out += render_chunk_citation(*chunks[i]);
    out += "\n";
  }
  if (chunks.size() > kMaxDocumentChunks) {
    out += fmt::format("\n\u2026 {} more chunk(s). Use chunk_index or get_chunk_by_id to fetch a specific one.\n",
                       chunks.size() - kMaxDocumentChunks);
  }
  return out;
}

std::string tool_get_chunk_by_id(const GetChunkByIdRequest& request, McpServer& server) {
  reload_if_changed(server);
  auto corpus = server.corpus.lock();
  if (corpus.poisoned()) return "error: index lock poisoned; restart the server";
  const std::string_view id = util::trim(request.chunk_id);
  for (const store::IndexedChunk& chunk : corpus->chunks) {
    const auto it = chunk.metadata.find("_chunk_id");
    if (it != chunk.metadata.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return render_chunk_citation(chunk);
    }
  }
  return fmt::format("error: no chunk with id {}", id);
}

std::string render_chunk_citation(const store::IndexedChunk& chunk) {
  const auto it = chunk.metadata.find("_chunk_id");
  const std::string id_line =
      it != chunk.metadata.end() && it->is_string() ? fmt::format("Chunk ID: {}\n", it->get<std::string>()) : "";
  const std::string headings_line =
      chunk.headings.empty() ? "" : fmt::format("Headings: {}\n", fmt::join(chunk.headings, " > "));
  return fmt::format("Citation: {}#{}\n{}{}---\n{}\n", chunk.source_path, chunk.chunk_index, id_line, headings_line,
                     chunk.text);
}

}  // namespace quarnel::mcp
