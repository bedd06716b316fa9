#pragma once

#include <string>

#include "mcp/requests.hpp"

namespace quarnel::store {
struct IndexedChunk;
}

// The handlers of the four tools. Each runs synchronously on the worker of
// its request, lets the server reload a changed database first, and answers
// with one text; failures are texts beginning "error: ", never exceptions.
namespace quarnel::mcp {

struct McpServer;

// Hybrid search over the corpus; locks the embedder, then the corpus.
std::string tool_semantic_search(const SearchRequest& request, McpServer& server);

// A page of stored chunks in path order, read through the shared
// connection.
std::string tool_list_documents(const ListRequest& request, McpServer& server);

// One chunk by citation, or every chunk of a file; locks the corpus.
std::string tool_get_document(const GetDocumentRequest& request, McpServer& server);

// The first chunk whose metadata `_chunk_id` is the given id; locks the
// corpus.
std::string tool_get_chunk_by_id(const GetChunkByIdRequest& request, McpServer& server);

// "Citation: {path}#{index}", the chunk id and headings lines when there
// are any, "---", then the full text and a line break.
std::string render_chunk_citation(const store::IndexedChunk& chunk);

}  // namespace quarnel::mcp
