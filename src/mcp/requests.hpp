#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"

// The argument records of the four tools, their input schemas and the
// decoding of a call's `arguments` into them.
namespace quarnel::mcp {

struct SearchRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> path_prefix;
  std::optional<std::string> heading;
  std::optional<std::string> tag;
};

struct ListRequest {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> offset;
};

struct GetChunkByIdRequest {
  std::string chunk_id;
};

struct GetDocumentRequest {
  std::string source_path;
  std::optional<std::uint64_t> chunk_index;
};

// Decoders: `arguments` is a JSON object, or null for absent arguments
// (taken as an empty object). Members are matched by exact name and others
// are ignored; nothing is trimmed, defaulted or clamped. Throw Error with
// the reason, such as "missing field `query`" or "invalid type: null,
// expected a string".
SearchRequest decode_search_request(const Json& arguments);
ListRequest decode_list_request(const Json& arguments);
GetChunkByIdRequest decode_get_chunk_by_id_request(const Json& arguments);
GetDocumentRequest decode_get_document_request(const Json& arguments);

// The JSON Schema (draft 2020-12) of each record, as tools/list shows it.
// True when `name` is a field of any of the four records: the only
// members of `arguments` a decoder looks at.
bool is_request_field(std::string_view name);

Json search_request_schema();
Json list_request_schema();
Json get_chunk_by_id_request_schema();
Json get_document_request_schema();

}  // namespace quarnel::mcp
