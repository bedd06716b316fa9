#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarnel::index {

// Bounds on what one YAML text may expand to. Aliases let a short text name
// a node many times, so each alias counts what it stands for.
//
// JSON values: the top-level mapping, every sequence item and mapping value.
inline constexpr std::size_t MAX_YAML_VALUES = 131072;
// Bytes of text: every key and scalar as written out.
inline constexpr std::size_t MAX_YAML_TEXT_BYTES = 1 << 20;
// Nesting of mappings and sequences; the top-level mapping is level 1.
inline constexpr std::size_t MAX_YAML_DEPTH = 512;

// Reads `yaml` as exactly one YAML document whose top level is a mapping and
// returns it as a JSON object. Untagged plain scalars are typed by the YAML
// 1.2 core schema (null, booleans, decimal, 0o octal and 0x hex integers,
// floats); quoted and block scalars are text, and so are scalars with a tag
// of their own. Returns nullopt when the text is not valid YAML, holds no or
// several documents, has another top level, has a node with no JSON form
// (a key that is not a scalar or is null, a repeated key, an infinity or
// NaN, an alias to an unknown or unfinished node) or goes past one of the
// bounds above. Never throws; time and memory grow with `yaml` and the bounds.
std::optional<nlohmann::json> read_yaml_mapping(std::string_view yaml);

}  // namespace quarnel::index
