#pragma once

// A reading of serve's input lines made apart from the server's own, to
// judge decode_line by: the kind of message each line is, and the id that
// an "Invalid request" answer to it must carry. It reads a line with
// nlohmann-json's SAX parser and a walk of its own over the top-level
// members, never with the server's message reader or its object scan.
// Used by jsonrpc_fuzz and by a unit test of the judgement itself.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/json_scan.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/json.hpp"

namespace quarnel::jsonrpc_reference {

using mcp::Json;

// What decode_line must see of a JSON text, gathered while nlohmann-json's
// parser, which is iterative, reads all of it without a bound on nesting:
// whether it is an object, its top-level `id` and `method`, its depth, and
// the values its ids hold together as MessageReader counts them (each
// top-level `id`, each `requestId` of a top-level `params` object). Keys
// are read decoded, as the parser gives them.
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

inline std::optional<TopLevel> read_top_level(std::string_view text) {
  TopLevel top;
  if (!Json::sax_parse(text, &top)) return std::nullopt;
  return top;
}

// `text` with whatever the JSON reader may refuse inside a sound structure
// made harmless, and the structure kept: the contents of strings become
// ASCII (an escape becomes an escaped backslash), and each run of digits
// outside strings becomes "0", "00" or "1" by its leading zero, so that no
// number is out of range and none becomes valid or invalid. Only the
// structure of the result means anything; its keys and values do not.
inline std::string harmless(std::string_view text) {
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

// One top-level member as written.
struct Member {
  std::string_view key;    // with its quotation marks and escapes
  std::string_view value;  // without the white space around it
};

// The top-level members of `text`, in order. `text` must be one JSON object
// by its structure (as read through harmless()); a NUL byte after the
// object ends the text.
inline std::vector<Member> top_members(std::string_view text) {
  std::vector<Member> members;
  std::size_t depth = 0;
  std::size_t token = 0;  // where the key or value being read began
  std::string_view key;
  bool in_string = false;
  bool in_value = false;  // between a member's colon and its end
  bool value_begun = false;
  std::size_t value_end = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 1 && !in_value) key = text.substr(token, i + 1 - token);
      }
      value_end = i + 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (depth == 1 && (c == ',' || c == '}')) {
      if (in_value) members.push_back({key, text.substr(token, value_end - token)});
      in_value = false;
      if (c == '}') break;
      continue;
    }
    if (depth == 1 && c == ':' && !in_value) {
      in_value = true;
      value_begun = false;
      continue;
    }
    if ((in_value && !value_begun) || (!in_value && depth == 1 && c == '"')) {
      token = i;
      value_begun = in_value;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    value_end = i + 1;
  }
  return members;
}

// The text of `raw` when it is a JSON string that decodes.
inline std::optional<std::string> string_text(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  const Json value = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The value, as written, of the last member of `line` whose key reads "id"
// when the last whose key reads "method" is a string that decodes and the
// id decodes; nullopt otherwise. `line` must be one JSON object by its
// structure; whether anything else in it decodes does not matter.
inline std::optional<std::string_view> readable_id(std::string_view line) {
  std::optional<std::string_view> method;
  std::optional<std::string_view> id;
  for (const Member& member : top_members(line)) {
    const std::optional<std::string> key = string_text(member.key);
    if (key == "method") {
      method = member.value;
    } else if (key == "id") {
      id = member.value;
    }
  }
  if (!method || !id || !string_text(*method) || !Json::accept(*id)) return std::nullopt;
  return id;
}

// The events a JSON text gives its reader, written out one after another:
// two texts hold the same value, members in the same order, exactly when
// these are equal. For values too deep to be built.
struct Events {
  std::string out;

  bool add(char tag, std::string_view text = {}) {
    out += fmt::format("{}{}:{}", tag, text.size(), text);
    return true;
  }
  bool null() { return add('n'); }
  bool boolean(bool value) { return add(value ? 't' : 'f'); }
  bool number_integer(Json::number_integer_t value) { return add('i', std::to_string(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add('i', std::to_string(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add('d', fmt::format("{}", value)); }
  bool string(Json::string_t& value) { return add('s', value); }
  bool binary(Json::binary_t&) { return add('b'); }
  bool key(Json::string_t& value) { return add('k', value); }
  bool start_object(std::size_t) { return add('{'); }
  bool start_array(std::size_t) { return add('['); }
  bool end_object() { return add('}'); }
  bool end_array() { return add(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

inline std::optional<std::string> events(std::string_view text) {
  Events e;
  if (!Json::sax_parse(text, &e)) return std::nullopt;
  return std::move(e.out);
}

// Whether the JSON texts `written` and `answered` hold the same value. An
// id within the bounds is compared as a value (an answer may order an
// object's members otherwise, and keep only the last of repeated ones);
// one too deep to be built must come back as written.
inline bool same_value(std::string_view written, std::string_view answered) {
  const std::optional<Json> a = util::parse_json(written);
  const std::optional<Json> b = util::parse_json(answered);
  if (a && b) return *a == *b;
  const std::optional<std::string> a_events = events(written);
  return a_events && a_events == events(answered);
}

// `line` as decode_line reads it: without a trailing carriage return and a
// leading byte-order mark, repaired by the function it uses.
inline std::string_view as_read(std::string_view line, std::string& storage) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return mcp::repair_line(line, storage);
}

// What decode_line must make of a line: its kind ('r' a request, 'n' a
// notification, 'i' an invalid request that gets an answer, 's' a line that
// is skipped) and, for 'i', the id the answer must carry, as written.
struct Reading {
  char kind = 's';
  std::string_view id;
};

// The reading of `line` (as read) by the rules of decode_line.
inline Reading read_line(std::string_view line) {
  if (line.empty()) return {};
  // An answer is due: the line's id and method can be read.
  const auto invalid = [line]() -> Reading {
    const std::optional<std::string_view> id = readable_id(line);
    return id ? Reading{'i', *id} : Reading{};
  };
  const std::optional<TopLevel> top = read_top_level(line);
  if (!top) {
    // A line the JSON reader refuses is still answered when it is an
    // object by its structure and its id and method can be read.
    const std::optional<TopLevel> structure = read_top_level(harmless(line));
    return structure && structure->object ? invalid() : Reading{};
  }
  if (!top->object) return {};
  if (top->max_depth > util::kMaxJsonDepth || top->id_values > 10000) {
    return top->has_id && top->text_method ? invalid() : Reading{};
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
    if (id == m.end()) return {'n', {}};
    if (id->is_string() || id->is_number_integer()) return {'r', {}};
  }
  if (text_method && id != m.end()) return invalid();
  return {};
}

// True when `id` (JSON text) makes a sound "Invalid request" answer to a
// line read as `reading`: an answer is due, it is one JSON text, and it
// carries the line's id.
inline bool sound_answer(const Reading& reading, std::string_view id) {
  return reading.kind == 'i' && Json::accept(mcp::invalid_request_line(id)) && same_value(reading.id, id);
}

}  // namespace quarnel::jsonrpc_reference
