// One chunk of serve's input, line by line, through decode_line, the
// method table of the request's era and the argument decoding of the tool
// router, to the response line; the handshake and the tools themselves are
// left out.
// Each line's kind, and the id of each "Invalid request" answer, is checked
// against a reading of the line made apart from the server's.
#include <string>

#include "fuzz_input.hpp"
#include "jsonrpc_reference.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/requests.hpp"
#include "mcp/service.hpp"
#include "mcp/stateless.hpp"
#include "util/error.hpp"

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
    std::string storage;
    const std::string_view read = jsonrpc_reference::as_read(line, storage);
    const jsonrpc_reference::Reading reading = jsonrpc_reference::read_line(read);
    if (kind(incoming) != reading.kind) __builtin_trap();
    const auto* invalid = std::get_if<InvalidRequest>(&incoming);
    if (invalid && !jsonrpc_reference::sound_answer(reading, invalid->id)) __builtin_trap();
    if (const auto* request = std::get_if<Request>(&incoming)) {
      const std::string key = request->id.dump();
      const Reply reply = claims_stateless(*request) ? handle_stateless_request(handler(), *request)
                                                     : handle_mcp_request(handler(), *request);
      if (!Json::accept(response_line(request->id, reply))) __builtin_trap();
    } else if (const auto* note = std::get_if<Notification>(&incoming)) {
      if (note->params.is_object() && note->params.contains("requestId")) (void)note->params["requestId"].dump();
    }
  }
  return 0;
}
