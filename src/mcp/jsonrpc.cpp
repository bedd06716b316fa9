#include "mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "mcp/json_scan.hpp"
#include "mcp/requests.hpp"
#include "util/json.hpp"

namespace quarnel::mcp {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What of a value the message reader keeps.
enum class Keep {
  kMessage,    // the message object: the members the server reads
  kParams,     // `params`: likewise
  kArguments,  // `params.arguments`: the fields of the tool requests
  kMeta,       // `params._meta`: the protocol version and client capabilities
  kWhole,      // everything (ids)
  kShape,      // a scalar whole, an array or object as an empty one
  kNothing,
};

Keep member_keep(Keep parent, std::string_view key) {
  switch (parent) {
    case Keep::kMessage:
      if (key == "id") return Keep::kWhole;
      if (key == "params") return Keep::kParams;
      if (key == "jsonrpc" || key == "method" || key == "result" || key == "error") return Keep::kShape;
      return Keep::kNothing;
    case Keep::kParams:
      if (key == "requestId") return Keep::kWhole;
      if (key == "arguments") return Keep::kArguments;
      if (key == "_meta") return Keep::kMeta;
      if (key == "name" || key == "protocolVersion") return Keep::kShape;
      return Keep::kNothing;
    case Keep::kArguments:
      return is_request_field(key) ? Keep::kShape : Keep::kNothing;
    case Keep::kMeta:
      return key == kProtocolVersionMeta || key == kClientCapabilitiesMeta ? Keep::kShape : Keep::kNothing;
    case Keep::kWhole:
      return Keep::kWhole;
    default:
      return Keep::kNothing;
  }
}

// Values (of any kind) that the ids of one message may hold together. An
// id is a string or a number; one that is a structure of more values than
// this makes the line count as undecodable, so that no id costs memory
// out of proportion to its text.
constexpr std::size_t kMaxWholeValues = 10000;

// A SAX handler for nlohmann-json that builds the DOM of one message as
// its own parser would (a repeated key keeps its last value), except for
// what member_keep drops. Strings are moved out of the parser's buffer.
class MessageReader {
 public:
  Json message;

  bool null() { return put(Json()); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t&) { return put(Json()); }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(Json::string_t& key) {
    const Frame& object = stack_.back();
    next_ = nullptr;
    if (object.value == nullptr) return true;
    next_keep_ = member_keep(object.keep, key);
    if (next_keep_ != Keep::kNothing) next_ = &(*object.value)[std::move(key)];
    return true;
  }

 private:
  // An open array or object; `value` is null when its contents are dropped.
  struct Frame {
    Json* value;
    Keep keep;
  };

  // Where the next value goes, with next_keep_ set for it; null when the
  // value is dropped.
  Json* slot() {
    if (stack_.empty()) {
      next_keep_ = Keep::kMessage;
      return &message;
    }
    const Frame& parent = stack_.back();
    if (parent.value == nullptr) return nullptr;
    if (parent.value->is_array()) {
      // Only whole values keep their elements; elsewhere an array counts
      // for its type alone.
      if (parent.keep != Keep::kWhole) return nullptr;
      next_keep_ = Keep::kWhole;
      return &parent.value->emplace_back();
    }
    Json* out = next_;
    next_ = nullptr;
    return out;
  }

  // False, which ends the parse, when whole values grow past their budget.
  bool put(Json value) {
    Json* out = slot();
    if (out != nullptr) *out = std::move(value);
    return within_budget(out);
  }

  bool open(Json::value_t type) {
    Json* out = slot();
    if (out != nullptr) *out = Json(type);
    stack_.push_back({out != nullptr && next_keep_ != Keep::kShape ? out : nullptr, next_keep_});
    return within_budget(out);
  }

  bool within_budget(const Json* stored) {
    return stored == nullptr || next_keep_ != Keep::kWhole || ++whole_values_ <= kMaxWholeValues;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::size_t whole_values_ = 0;
  Json* next_ = nullptr;  // the member slot made by key()
  Keep next_keep_ = Keep::kNothing;
};

// The kept parts of `line`, or nullopt when it is no JSON text, nests
// deeper than the bound, holds ids too large or has a member that does not
// decode.
std::optional<Json> read_message(std::string_view line) {
  if (util::json_too_deep_at(line)) return std::nullopt;
  MessageReader reader;
  if (!Json::sax_parse(line, &reader)) return std::nullopt;
  return std::move(reader.message);
}

// A SAX handler that only counts the values of a JSON text and its depth.
struct ValueCounter {
  std::size_t values = 0;
  std::size_t depth = 0;
  std::size_t max_depth = 0;

  bool value() { return ++values, true; }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool open() {
    max_depth = std::max(max_depth, ++depth);
    return value();
  }
};

// The id `text` as compact JSON text, or nullopt when it does not decode.
// One too deep or too large to be built is given back as written, without
// its white space; nlohmann-json's SAX parser is iterative, so counting it
// takes no stack.
std::optional<std::string> id_text(std::string_view text) {
  ValueCounter counter;
  if (!Json::sax_parse(text, &counter)) return std::nullopt;
  if (counter.max_depth > util::kMaxJsonDepth || counter.values > kMaxWholeValues) return without_white_space(text);
  return Json::parse(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text of a JSON string `raw`, or nullopt when it is no string or does
// not decode.
std::optional<std::string> string_text(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  std::optional<Json> value = util::parse_json(raw);
  if (!value) return std::nullopt;
  return std::move(value->get_ref<std::string&>());
}

// Whether `raw`, a key as written, reads as `name`. Keys without escapes,
// nearly all of them, are compared as they stand.
bool key_is(std::string_view raw, std::string_view name) {
  if (raw.find('\\') != std::string_view::npos) return string_text(raw) == name;
  return raw.size() == name.size() + 2 && raw.substr(1, name.size()) == name;
}

// A line the message reader refused. When it is a JSON object whose `id`
// decodes and whose `method` is text, it is a request that gets an answer
// although the rest of it does not decode; otherwise it is skipped. As for
// a line that decodes, the last of repeated members counts.
Incoming recover(std::string_view line) {
  std::optional<std::string_view> method;
  std::optional<std::string_view> id;
  const bool object = scan_object(line, [&](const RawMember& member) {
    if (key_is(member.key, "method")) {
      method = member.value;
    } else if (key_is(member.key, "id")) {
      id = member.value;
    }
  });
  if (!object) return Skipped{"not a JSON object"};
  if (!method || !id || !string_text(*method)) return Skipped{"does not decode, and has no id or no text method"};
  std::optional<std::string> id_json = id_text(*id);
  if (!id_json) return Skipped{"does not decode, nor does its id"};
  return InvalidRequest{std::move(*id_json)};
}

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

  std::string repaired;
  line = repair_line(line, repaired);
  std::optional<Json> parsed = read_message(line);
  if (!parsed) return recover(line);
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
  if (has_text_method && id != message.end()) {
    return InvalidRequest{id->dump(-1, ' ', false, Json::error_handler_t::replace)};
  }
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
    if (!error.data.is_null()) message["error"]["data"] = error.data;
  }
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string invalid_request_line(std::string_view id) {
  return fmt::format(R"({{"error":{{"code":{},"message":"Invalid request"}},"id":{},"jsonrpc":"2.0"}})",
                     kInvalidRequest, id);
}

}  // namespace quarnel::mcp
