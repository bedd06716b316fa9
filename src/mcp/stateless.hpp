#pragma once

#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/service.hpp"

// The stateless protocol revision (2026-07-28): no initialize handshake;
// every request names its protocol version and its client's capabilities
// in `params._meta` and is answered on its own. Its results carry
// `resultType`, list results carry cache hints, and each names the server
// in `_meta`.
namespace quarnel::mcp {

// The revision served without a handshake.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

// The result `_meta` member that names the server.
inline constexpr std::string_view kServerInfoMeta = "io.modelcontextprotocol/serverInfo";

// The revision's error for a protocol version it does not serve; its data
// holds the version asked for and the versions this server supports.
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Whether `request` claims the stateless revision: its `params._meta`
// names a protocol version (of any value; the envelope is checked when
// the request is answered).
bool claims_stateless(const Request& request);

// The answer to `server/discover`, one object that clients of both eras
// read: the revision's discover result (result type, the supported
// versions, capabilities, instructions, cache hints, the server in
// `_meta`) plus the legacy `serverInfo` member.
Json discover_result(const ServerInfo& info);

// Answers one request of the stateless revision: first the envelope (a
// missing member or a version that is not a text: -32602; a version other
// than kStatelessVersion: kUnsupportedProtocolVersion), then the method
// table of handle_mcp_request in the revision's shapes. `ping` and
// `initialize`, which the revision does not have, answer -32601.
Reply handle_stateless_request(const Handler& handler, const Request& request);

}  // namespace quarnel::mcp
