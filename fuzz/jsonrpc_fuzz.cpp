// One chunk of serve's input, line by line, through decode_line, the
// method table of the request's era and the argument decoding of the tool
// router, to the response line; the handshake and the tools themselves are
// left out.
// Each line's kind is checked against a reading of the whole line, and
// each "Invalid request" answer against the line it answers.
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "mcp/json_scan.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/requests.hpp"
#include "mcp/service.hpp"
#include "mcp/stateless.hpp"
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

// What decode_line must see of a JSON text, gathered while nlohmann-json's
// parser, which is iterative, reads all of it without a bound on nesting:
// whether it is an object, its top-level `id` and `method`, its depth, and
// the values its ids hold together as MessageReader counts them (each
// top-level `id`, each `requestId` of a top-level `params` object).
struct TopLevel {
  bool object = false;
  bool has_id = false;
  bool text_method = false;
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  std::size_t id_values = 0;
  std::size_t counting_below = 0;  // nonzero: inside an id, which opened at this depth
  bool in_params = false;          // inside a top-level `params` object
  std::string keys[2];             // the last key at depths 1 and 2

  bool value(bool is_string, bool opens, bool is_object) {
    if (depth == 0) object = is_object;
    if (depth == 1 && keys[0] == "method") text_method = is_string;
    const bool id = depth == 1 && keys[0] == "id";
    const bool request_id = depth == 2 && in_params && keys[1] == "requestId";
    if (id) has_id = true;
    if (counting_below != 0 || id || request_id) {
      ++id_values;
      if (opens && counting_below == 0) counting_below = depth + 1;
    }
    if (opens) {
      if (depth == 1 && keys[0] == "params" && is_object) in_params = true;
      max_depth = std::max(max_depth, ++depth);
    }
    return true;
  }
  bool close() {
    --depth;
    if (depth < counting_below) counting_below = 0;
    if (depth < 2) in_params = false;
    return true;
  }
  bool null() { return value(false, false, false); }
  bool boolean(bool) { return value(false, false, false); }
  bool number_integer(Json::number_integer_t) { return value(false, false, false); }
  bool number_unsigned(Json::number_unsigned_t) { return value(false, false, false); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(false, false, false); }
  bool string(Json::string_t&) { return value(true, false, false); }
  bool binary(Json::binary_t&) { return value(false, false, false); }
  bool start_object(std::size_t) { return value(false, true, true); }
  bool start_array(std::size_t) { return value(false, true, false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (depth <= 2) keys[depth - 1] = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::optional<TopLevel> read_top_level(std::string_view text) {
  TopLevel top;
  if (!Json::sax_parse(text, &top)) return std::nullopt;
  return top;
}

// `text` with whatever the JSON reader may refuse inside a sound structure
// made harmless, and the structure kept: the contents of strings become
// ASCII (an escape becomes an escaped backslash), and each run of digits
// outside strings becomes "0", "00" or "1" by its leading zero, so that no
// number is out of range and none becomes valid or invalid.
std::string harmless(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c == '\\') {
        out += i + 1 < text.size() ? "\\\\" : "\\";
        ++i;
      } else {
        if (c == '"') in_string = false;
        out += c < 0x20 || c >= 0x80 ? 'x' : static_cast<char>(c);
      }
    } else if (c >= '0' && c <= '9') {
      std::size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      out += c != '0' ? "1" : end - i == 1 ? "0" : "00";
      i = end - 1;
    } else {
      in_string = c == '"';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `line` as decode_line reads it: without a trailing carriage return and a
// leading byte-order mark, repaired by the function it uses.
std::string_view as_read(std::string_view line, std::string& storage) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return repair_line(line, storage);
}

// The kind of message `line` (as read) is by the rules of decode_line,
// worked out from a reading of all of it; '?' when the JSON reader refuses
// the line, which may then only be answered as invalid, or skipped.
char reference_kind(std::string_view line) {
  if (line.empty()) return 's';
  const std::optional<TopLevel> top = read_top_level(line);
  if (!top) return '?';
  if (!top->object) return 's';
  if (top->max_depth > util::kMaxJsonDepth || top->id_values > 10000) {
    return top->has_id && top->text_method ? 'i' : 's';
  }
  const std::optional<Json> parsed = util::parse_json(line);
  if (!parsed) __builtin_trap();  // within the bounds, the DOM reads what the SAX reader read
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

// True when decode_line's answer to an invalid `line` (as read) is sound:
// one JSON text, carrying the line's id where the line can be parsed.
bool sound_answer(std::string_view line, char expected, const InvalidRequest& invalid) {
  const std::string answer = invalid_request_line(invalid.id);
  if (!Json::accept(answer)) return false;
  if (expected == '?') {
    // Answered although it does not decode: its structure must be that of
    // an object with an id and a text method.
    const std::optional<TopLevel> top = read_top_level(harmless(line));
    return top && top->object && top->has_id && top->text_method;
  }
  const std::optional<Json> parsed = util::parse_json(line);
  const std::optional<Json> id = util::parse_json(invalid.id);
  return !parsed || (id && *id == parsed->at("id"));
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
    const std::string_view read = as_read(line, storage);
    const char expected = reference_kind(read);
    const char got = kind(incoming);
    if (expected == '?' ? got != 'i' && got != 's' : got != expected) __builtin_trap();
    const auto* invalid = std::get_if<InvalidRequest>(&incoming);
    if (invalid && !sound_answer(read, expected, *invalid)) __builtin_trap();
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
