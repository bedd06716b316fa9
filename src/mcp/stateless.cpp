#include "mcp/stateless.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::mcp {
namespace {

// Cache hints. Nothing a result holds depends on who asks (a stdio server
// has one client and no authorization), so every result is public. The
// lists (four fixed tools; no prompts, resources or templates) cannot
// change while the process runs; an hour bounds how long a client keeps
// them across a restart with another build. Discovery carries the
// instructions, which a reload of a re-indexed database may replace
// without notice, so it is stale at once.
constexpr std::int64_t kFixedListTtlMs = 60 * 60 * 1000;
constexpr std::int64_t kDiscoverTtlMs = 0;
constexpr std::string_view kCacheScope = "public";

bool is_fixed_list(std::string_view method) {
  return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
         method == "resources/templates/list";
}

Json supported_versions() {
  Json versions = Json::array();
  for (const auto v : kProtocolVersions) versions.push_back(v);
  return versions;
}

Json identity(const ServerInfo& info) { return {{"name", info.name}, {"version", info.version}}; }

// `result` as the revision writes a complete result, naming the server.
void complete(Json& result, const ServerInfo& info) {
  result["resultType"] = "complete";
  result["_meta"][std::string(kServerInfoMeta)] = identity(info);
}

void add_cache_hints(Json& result, std::int64_t ttl_ms) {
  result["ttlMs"] = ttl_ms;
  result["cacheScope"] = kCacheScope;
}

// The error for an envelope the revision does not accept, if any.
std::optional<RpcError> envelope_error(const Json& params) {
  const Json* meta = nullptr;
  if (params.is_object()) {
    const auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  std::vector<std::string_view> missing;
  for (const std::string_view key : {kProtocolVersionMeta, kClientCapabilitiesMeta}) {
    if (meta == nullptr || !meta->contains(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    return RpcError{kInvalidParams, fmt::format("params._meta lacks {}", fmt::join(missing, " and "))};
  }
  const Json& version = (*meta)[std::string(kProtocolVersionMeta)];
  if (!version.is_string()) {
    return RpcError{kInvalidParams, fmt::format("{} is not a text", kProtocolVersionMeta)};
  }
  const auto& requested = version.get_ref<const std::string&>();
  if (requested == kStatelessVersion) return std::nullopt;
  const bool handshake_version = negotiate_version(requested) == requested;
  return RpcError{kUnsupportedProtocolVersion,
                  handshake_version ? fmt::format("protocol version {} needs the initialize handshake", requested)
                                    : std::string("Unsupported protocol version"),
                  {{"requested", requested}, {"supported", supported_versions()}}};
}

}  // namespace

bool claims_stateless(const Request& request) {
  if (!request.params.is_object()) return false;
  const auto meta = request.params.find("_meta");
  return meta != request.params.end() && meta->is_object() && meta->contains(kProtocolVersionMeta);
}

Json discover_result(const ServerInfo& info) {
  Json result = {
      {"supportedVersions", supported_versions()},
      {"capabilities", info.capabilities},
      {"serverInfo", identity(info)},
      {"instructions", info.instructions},
  };
  complete(result, info);
  add_cache_hints(result, kDiscoverTtlMs);
  return result;
}

Reply handle_stateless_request(const Handler& handler, const Request& request) {
  if (std::optional<RpcError> error = envelope_error(request.params)) return std::move(*error);
  const std::string& method = request.method;
  if (method == "server/discover") return discover_result(handler.server_info());
  if (method == "ping" || method == "initialize") return RpcError{kMethodNotFound, method};
  Reply reply = handle_mcp_request(handler, request);
  if (auto* result = std::get_if<Json>(&reply)) {
    complete(*result, handler.server_info());
    if (is_fixed_list(method)) add_cache_hints(*result, kFixedListTtlMs);
  }
  return reply;
}

}  // namespace quarnel::mcp
