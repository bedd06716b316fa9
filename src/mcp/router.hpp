#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"

namespace quarnel::mcp {

struct McpServer;

// One tool as clients see it, with the function that runs it: the function
// decodes the arguments and answers with the tool result, or with the
// -32602 error when they do not decode.
struct ToolEntry {
  std::string name;
  std::string description;
  Json input_schema;
  std::function<Reply(const Json& arguments, McpServer& server)> call;
};

// The server's tools, read-only after construction; any number of threads
// may list and call at once.
class ToolRouter {
 public:
  // Throws Error "input schema of {} is not an object schema" when an
  // entry's schema does not have the root type "object".
  explicit ToolRouter(std::vector<ToolEntry> entries);

  // The tools/list entries, sorted by name in byte order, each with its
  // name, description and input schema only.
  Json list() const;

  // Runs the tool `name` (exact match) with `arguments` (null when absent)
  // and answers with one text content item, flagged as no error. Errors
  // -32602 "tool not found" and "failed to deserialize parameters: {}".
  Reply call(std::string_view name, const Json& arguments, McpServer& server) const;

 private:
  std::vector<ToolEntry> entries_;  // sorted by name
};

// The router of the four tools.
ToolRouter tool_router();

// The tool result of one answer text.
Json text_result(std::string text);

}  // namespace quarnel::mcp
