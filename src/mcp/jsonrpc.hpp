#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

// JSON-RPC 2.0 messages as MCP exchanges them over stdio: one message per
// line in each direction.
namespace quarnel::mcp {

using Json = nlohmann::json;

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request: it has an id and wants one response.
struct Request {
  Json id;  // a string or an integer
  std::string method;
  Json params;  // an object, or null when absent
};

// A notification: no id, no response.
struct Notification {
  std::string method;
  Json params;  // an object, or null when absent
};

// A line that is no message but looks like a request: a JSON object with a
// text `method` and an `id`. Answered with "Invalid request".
struct InvalidRequest {
  std::string id;  // the id as compact JSON text
};

// A line that is skipped without an answer: empty, not JSON, not a request
// of any shape, or a response (this server sends no requests).
struct Skipped {
  std::string why;
};

using Incoming = std::variant<Request, Notification, InvalidRequest, Skipped>;

// The members of a request's `params._meta` by which a request of the
// stateless protocol revision names its version and its client's
// capabilities.
inline constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesMeta = "io.modelcontextprotocol/clientCapabilities";

// Classifies one input line. A trailing carriage return is dropped and a
// UTF-8 byte-order mark at the start is ignored first; text without a
// Unicode reading (ill-formed UTF-8, \u escapes of lone surrogates) is read
// as U+FFFD (see repair_line). Never fails.
//
// Only the parts of a message that the server reads are kept: `id` and
// `params.requestId` whole; `jsonrpc`, `method`, `params.name`,
// `params.protocolVersion`, `params._meta` with kProtocolVersionMeta and
// kClientCapabilitiesMeta, and
// the members of `params.arguments` that a tool request has; a kept member
// that is an array or object where text or a number is expected keeps only
// its type. The rest is dropped while parsing, so a long line costs memory
// in proportion to what is kept, not to its count of values.
//
// A line that is a JSON object but does not decode is still answered when
// its `id` decodes and its `method` is text: nested deeper than
// util::kMaxJsonDepth anywhere, with ids that together hold more than
// 10,000 values, or with a member that does not decode (a control
// character in a string, an unknown escape, a number out of range) makes
// an InvalidRequest. Its id is kept as the line wrote it, without white
// space, when it is itself too deep or too large to be built.
Incoming decode_line(std::string_view line);

// An error answer: a code, a message and, for the few errors that carry
// it, data (null when there is none).
struct RpcError {
  int code = 0;
  std::string message;
  Json data = nullptr;
};

// What a request is answered with: a result object or an error.
using Reply = std::variant<Json, RpcError>;

// The response line (without line feed) for request `id`: compact JSON,
// members in byte order, invalid UTF-8 in texts replaced by U+FFFD.
std::string response_line(const Json& id, const Reply& reply);

// The answer "Invalid request" (-32600) to an InvalidRequest, whose `id` is
// JSON text; written as response_line writes an error.
std::string invalid_request_line(std::string_view id);

}  // namespace quarnel::mcp
