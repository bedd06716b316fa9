#include "embed/json_fields.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quarnel::embed::json_fields {
namespace {

// Characters of a string shown in a message.
constexpr std::size_t kShownChars = 40;

std::string quoted_text(std::string_view text) {
  // dump() escapes what cannot stand in a message; invalid UTF-8 is replaced.
  return json(util::preview_text(text, kShownChars)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string member_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string element_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::string entry_path(std::string_view path, std::string_view key) {
  return fmt::format("{}[{}]", path, quoted_text(key));
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return quoted_text(value.get_ref<const std::string&>());
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    default: return value.dump();  // null, a boolean or a number
  }
}

void reject(std::string_view path, const json& value, std::string_view expected) {
  throw Error(fmt::format("{} is {}, expected {}", path, describe(value), expected));
}

json parse(std::string_view text, std::string_view file) {
  std::string error;
  std::optional<json> parsed = util::parse_json(text, &error);
  if (!parsed) throw Error(fmt::format("malformed {}: {}", file, error));
  return std::move(*parsed);
}

const json& object(const json& value, std::string_view path) {
  if (!value.is_object()) reject(path, value, "an object");
  return value;
}

const json& array(const json& value, std::string_view path) {
  if (!value.is_array()) reject(path, value, "an array");
  return value;
}

const std::string& string(const json& value, std::string_view path) {
  if (!value.is_string()) reject(path, value, "a string");
  return value.get_ref<const std::string&>();
}

bool boolean(const json& value, std::string_view path) {
  if (!value.is_boolean()) reject(path, value, "true or false");
  return value.get<bool>();
}

std::int64_t integer(const json& value, std::string_view path, std::int64_t lo, std::int64_t hi) {
  const std::string expected = hi == std::numeric_limits<std::int64_t>::max()
                                   ? fmt::format("an integer of at least {}", lo)
                                   : fmt::format("an integer in [{}, {})", lo, hi);
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (hi <= 0 || u >= static_cast<std::uint64_t>(hi) || static_cast<std::int64_t>(u) < lo) {
      reject(path, value, expected);
    }
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) reject(path, value, expected);
  const auto i = value.get<std::int64_t>();
  if (i < lo || i >= hi) reject(path, value, expected);
  return i;
}

const json* find(const json& parent, std::string_view key) {
  const auto it = parent.find(key);
  return it == parent.end() || it->is_null() ? nullptr : &*it;
}

const json& require(const json& parent, std::string_view path, std::string_view key) {
  const json* value = find(parent, key);
  if (value == nullptr) throw Error(fmt::format("{} is missing", member_path(path, key)));
  return *value;
}

}  // namespace quarnel::embed::json_fields
