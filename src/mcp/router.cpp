#include "mcp/router.hpp"

#include <algorithm>
#include <optional>

#include "mcp/requests.hpp"
#include "mcp/tools.hpp"
#include "util/error.hpp"

namespace quarnel::mcp {
namespace {

constexpr std::string_view kSearchDescription =
    "REQUIRED for org/knowledge questions: search the indexed markdown knowledge base (people, teams, "
    "ownership, processes, guides). Call this instead of guessing whenever the user asks who owns something, "
    "how a process works, or anything that may be in team/org docs. Returns ranked passages with scores and "
    "citations (source_path#chunk_index). Optional path_prefix/heading/tag narrow the corpus.";
constexpr std::string_view kListDescription =
    "List what is indexed in the knowledge base (paths, headings, previews). Use when the user asks what docs "
    "are available or to browse the corpus. Optional path_prefix scopes the listing.";
constexpr std::string_view kGetChunkByIdDescription = "Fetch a full chunk by stable chunk ID.";
constexpr std::string_view kGetDocumentDescription =
    "Fetch a full indexed chunk by citation for quoting. Pass source_path and chunk_index from a search hit "
    "(path#N). Omit chunk_index to return every chunk in that file.";

std::string route_semantic_search(const SearchRequest& request, McpServer& server) {
  return tool_semantic_search(request, server);
}

std::string route_list_documents(const ListRequest& request, McpServer& server) {
  return tool_list_documents(request, server);
}

std::string route_get_chunk_by_id(const GetChunkByIdRequest& request, McpServer& server) {
  return tool_get_chunk_by_id(request, server);
}

std::string route_get_document(const GetDocumentRequest& request, McpServer& server) {
  return tool_get_document(request, server);
}

// An entry whose call decodes the arguments with `decode` and hands the
// record to `route`. Handlers report their own failures in their text, so
// only decoding produces an error answer.
template <class Record>
ToolEntry make_entry(std::string_view name, std::string_view description, Json schema,
                     Record (*decode)(const Json&), std::string (*route)(const Record&, McpServer&)) {
  auto call = [decode, route](const Json& arguments, McpServer& server) -> Reply {
    std::optional<Record> record;
    try {
      record = decode(arguments);
    } catch (const Error& e) {
      return RpcError{kInvalidParams, "failed to deserialize parameters: " + describe(e)};
    }
    return text_result(route(*record, server));
  };
  return {std::string(name), std::string(description), std::move(schema), std::move(call)};
}

}  // namespace

ToolRouter::ToolRouter(std::vector<ToolEntry> entries) : entries_(std::move(entries)) {
  for (const auto& e : entries_) {
    if (!e.input_schema.is_object() || e.input_schema.value("type", Json()) != "object") {
      throw Error("input schema of " + e.name + " is not an object schema");
    }
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const ToolEntry& a, const ToolEntry& b) { return a.name < b.name; });
}

Json ToolRouter::list() const {
  Json tools = Json::array();
  for (const auto& e : entries_) {
    tools.push_back({{"name", e.name}, {"description", e.description}, {"inputSchema", e.input_schema}});
  }
  return tools;
}

Reply ToolRouter::call(std::string_view name, const Json& arguments, McpServer& server) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ToolEntry& e) { return e.name == name; });
  if (it == entries_.end()) return RpcError{kInvalidParams, "tool not found"};
  return it->call(arguments, server);
}

ToolRouter tool_router() {
  std::vector<ToolEntry> entries;
  entries.push_back(make_entry("semantic_search", kSearchDescription, search_request_schema(),
                               decode_search_request, route_semantic_search));
  entries.push_back(make_entry("list_documents", kListDescription, list_request_schema(), decode_list_request,
                               route_list_documents));
  entries.push_back(make_entry("get_chunk_by_id", kGetChunkByIdDescription, get_chunk_by_id_request_schema(),
                               decode_get_chunk_by_id_request, route_get_chunk_by_id));
  entries.push_back(make_entry("get_document", kGetDocumentDescription, get_document_request_schema(),
                               decode_get_document_request, route_get_document));
  return ToolRouter(std::move(entries));
}

Json text_result(std::string text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
}

}  // namespace quarnel::mcp
