#include "mcp/jsonrpc.hpp"

#include "util/json.hpp"

namespace quarnel::mcp {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

bool is_params(const Json& message) {
  const auto it = message.find("params");
  return it == message.end() || it->is_object() || it->is_null();
}

// Takes the params out of `message`: a request may be large, and its parts
// are moved rather than copied.
Json take_params(Json& message) {
  const auto it = message.find("params");
  return it == message.end() || it->is_null() ? Json() : std::move(*it);
}

}  // namespace

Incoming decode_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  if (line.empty()) return Skipped{"empty line"};

  // Too deep a line is answered as any other text that is not JSON.
  std::optional<Json> parsed = util::parse_json(line);
  if (!parsed) return Skipped{"not JSON, or nested too deep"};
  Json& message = *parsed;
  if (!message.is_object()) return Skipped{"not a JSON object"};

  const auto method = message.find("method");
  const auto id = message.find("id");
  const auto version = message.find("jsonrpc");
  const bool has_text_method = method != message.end() && method->is_string();
  const bool valid_version = version != message.end() && *version == "2.0";

  if (has_text_method && valid_version && is_params(message)) {
    if (id == message.end()) return Notification{method->get<std::string>(), take_params(message)};
    if (is_id(*id)) return Request{std::move(*id), method->get<std::string>(), take_params(message)};
  }
  if (has_text_method && id != message.end()) return InvalidRequest{std::move(*id)};
  if (method == message.end() && id != message.end() && valid_version &&
      (message.contains("result") || message.contains("error"))) {
    return Skipped{"a response"};
  }
  return Skipped{"not a JSON-RPC message"};
}

std::string response_line(const Json& id, const Reply& reply) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (const auto* result = std::get_if<Json>(&reply)) {
    message["result"] = *result;
  } else {
    const auto& error = std::get<RpcError>(reply);
    message["error"] = {{"code", error.code}, {"message", error.message}};
  }
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quarnel::mcp
