#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Checked reads of the members of a model's JSON files (tokenizer.json,
// config.json). A member the program uses must have the type and range it
// needs: a wrong one is an Error naming its place, such as
// "model.vocab["dog"] is -3, expected an integer in [0, 663)", never a
// default. None of these walks into a value it rejects, so a deeply nested
// value costs no recursion.
namespace quarnel::embed::json_fields {

using nlohmann::json;

// `text` parsed within the program's nesting bound. Throws Error
// "malformed {file}: {why}" when it is not JSON or nests too deep.
json parse(std::string_view text, std::string_view file);

// `path` followed by ".key", or `key` alone at the top.
std::string member_path(std::string_view path, std::string_view key);

// `path` followed by "[index]".
std::string element_path(std::string_view path, std::size_t index);

// `path` followed by `key` as a JSON string in brackets, for the members of
// a map such as a vocabulary (a long key is cut).
std::string entry_path(std::string_view path, std::string_view key);

// A short description of `value` for error messages: a scalar as JSON
// (a long string cut), a container by its kind alone.
std::string describe(const json& value);

// Throws Error "{path} is {describe(value)}, expected {expected}".
[[noreturn]] void reject(std::string_view path, const json& value, std::string_view expected);

// `value` itself when it is an object or an array; else throws.
const json& object(const json& value, std::string_view path);
const json& array(const json& value, std::string_view path);
const std::string& string(const json& value, std::string_view path);
bool boolean(const json& value, std::string_view path);

// An integer in [lo, hi). A number with a fraction or an exponent does not
// count, even when its value is whole.
std::int64_t integer(const json& value, std::string_view path, std::int64_t lo,
                     std::int64_t hi = std::numeric_limits<std::int64_t>::max());

// The member `key` of the object `parent`; nullptr when it is absent or
// null. REQUIRES: `parent` is an object.
const json* find(const json& parent, std::string_view key);

// As find, for `parent` at `path`, but an absent or null member is an Error
// "{path.key} is missing".
const json& require(const json& parent, std::string_view path, std::string_view key);

}  // namespace quarnel::embed::json_fields
