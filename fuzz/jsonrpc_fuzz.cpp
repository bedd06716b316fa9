// One chunk of serve's input, line by line, through decode_line, the
// method table and the argument decoding of the tool router, to the
// response line; the handshake and the tools themselves are left out.
#include <string>

#include "fuzz_input.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/requests.hpp"
#include "mcp/service.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace {

using namespace quarnel;
using namespace quarnel::mcp;

// Decodes the arguments as the router does before it would run a tool.
Reply decode_only(const std::string& name, const Json& arguments) {
  try {
    if (name == "semantic_search") {
      decode_search_request(arguments);
    } else if (name == "list_documents") {
      decode_list_request(arguments);
    } else if (name == "get_chunk_by_id") {
      decode_get_chunk_by_id_request(arguments);
    } else if (name == "get_document") {
      decode_get_document_request(arguments);
    } else {
      return RpcError{kInvalidParams, "tool not found"};
    }
  } catch (const Error& e) {
    return RpcError{kInvalidParams, "failed to deserialize parameters: " + describe(e)};
  }
  return Json{{"content", Json::array()}};
}

const Handler& handler() {
  static const Handler h = [] {
    Handler out;
    out.server_info = [] {
      ServerInfo info;
      info.capabilities = {{"tools", Json::object()}};
      info.name = "quarnel-mcp";
      info.version = "0";
      info.instructions = "fuzz";
      return info;
    };
    out.list_tools = [] { return Json::array(); };
    out.call_tool = decode_only;
    return out;
  }();
  return h;
}

// The kind of message `line` is when all of it is parsed, by the rules of
// decode_line; decode_line, which keeps only parts, must agree.
char reference_kind(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  const std::optional<Json> parsed = util::parse_json(line);
  if (!parsed || !parsed->is_object()) return 's';
  const Json& m = *parsed;
  const auto method = m.find("method");
  const auto id = m.find("id");
  const auto params = m.find("params");
  const bool text_method = method != m.end() && method->is_string();
  const bool version = m.contains("jsonrpc") && m["jsonrpc"] == "2.0";
  const bool good_params = params == m.end() || params->is_object() || params->is_null();
  if (text_method && version && good_params) {
    if (id == m.end()) return 'n';
    if (id->is_string() || id->is_number_integer()) return 'r';
  }
  if (text_method && id != m.end()) return 'i';
  return 's';
}

char kind(const Incoming& incoming) {
  if (std::holds_alternative<Request>(incoming)) return 'r';
  if (std::holds_alternative<Notification>(incoming)) return 'n';
  if (std::holds_alternative<InvalidRequest>(incoming)) return 'i';
  return 's';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz_text(data, size);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    Incoming incoming = decode_line(line);
    // Ids too large are skipped on purpose; otherwise both readings agree.
    const auto* skipped = std::get_if<Skipped>(&incoming);
    if (!(skipped && skipped->why == "not JSON, or beyond the bounds") && kind(incoming) != reference_kind(line)) {
      __builtin_trap();
    }
    if (const auto* request = std::get_if<Request>(&incoming)) {
      const std::string key = request->id.dump();
      (void)response_line(request->id, handle_mcp_request(handler(), *request));
    } else if (const auto* note = std::get_if<Notification>(&incoming)) {
      if (note->params.is_object() && note->params.contains("requestId")) (void)note->params["requestId"].dump();
    } else if (const auto* invalid = std::get_if<InvalidRequest>(&incoming)) {
      (void)response_line(invalid->id, RpcError{kInvalidRequest, "Invalid request"});
    }
  }
  return 0;
}
