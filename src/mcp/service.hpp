#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"

namespace quarnel::util {
class LineReader;
class LineWriter;
class Runtime;
}  // namespace quarnel::util

// The MCP session over a line transport: the initialize handshake with
// version negotiation, then one task per request on the runtime, with the
// method table and defaults every client sees; requests of the stateless
// revision beside it on the same connection.
namespace quarnel::mcp {

// The protocol versions this server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                     "2025-11-25", "2026-07-28"};
// The answer to a client that asks for a version not in the list.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The name and version by which the MCP layer identifies itself.
inline constexpr std::string_view kImplementationName = "quarnel-mcp";

// `requested` when it is one of kProtocolVersions, else the default.
std::string_view negotiate_version(std::string_view requested);

// What the handshake answers with.
struct ServerInfo {
  std::string protocol_version{kDefaultProtocolVersion};
  Json capabilities = Json::object();
  std::string name;
  std::string version;
  std::string instructions;
};

// The `initialize` result object of `info`.
Json initialize_result(const ServerInfo& info);

// The program's side of the session. The functions are called from any
// worker, concurrently, and must not throw (an escaped exception becomes an
// internal error answer).
struct Handler {
  std::function<ServerInfo()> server_info;
  // The tool entries of `tools/list`, in listing order.
  std::function<Json()> list_tools;
  // Runs tool `name` with `arguments` (an object, or null when absent).
  std::function<Reply(const std::string& name, const Json& arguments)> call_tool;
};

// How a session ended after its handshake.
enum class SessionEnd {
  kDrained,    // input ended and every running request finished in time
  kAbandoned,  // input ended and some requests were still running at the deadline
};

// Answers one request of a session opened by the handshake (the method
// table). Exposed for tests.
Reply handle_mcp_request(const Handler& handler, const Request& request);

// Runs a whole session: reads `in` on a thread that blocks on it and
// writes each response to `out` as soon as it is ready, from a worker, so
// that reading goes on to the end of input even when nobody reads `out`.
// Before the handshake only `initialize`, `ping` and `server/discover` are
// answered; then every request runs as its own task on `runtime`. Requests
// of the stateless revision (see mcp/stateless.hpp) need no handshake,
// whatever came before them. A cancellation notification drops the
// response of a request still running. At the end of input the requests
// still running get `drain` to finish; responses that come later are
// dropped (and `out` is closed).
//
// Throws Error "MCP handshake failed" with the reason when, before either
// an initialize request or a stateless request came, input fails, a
// notification or a request other than `ping` and `server/discover`
// arrives, input ends without even a discovery probe, or an answer cannot
// be written. It is thrown once every task has ended; when some are
// abandoned it is only logged. Borrows everything for the call; after
// kAbandoned, tasks still running keep using `handler` and `out`, so the
// caller must end the process without destroying them.
SessionEnd serve(const Handler& handler, util::Runtime& runtime, util::LineReader& in, util::LineWriter& out,
                 std::chrono::milliseconds drain = std::chrono::seconds(5));

}  // namespace quarnel::mcp
