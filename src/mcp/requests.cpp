#include "mcp/requests.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace quarnel::mcp {
namespace {

enum class Kind { kText, kCount };

struct Field {
  std::string_view name;
  Kind kind;
  bool required;
  std::string_view description;
};

// Fields in declared order; the schemas list "required" in this order.
constexpr Field kSearchFields[] = {
    {"query", Kind::kText, true,
     "Natural-language search query. Include names, teams, acronyms, or topic keywords (e.g. 'who manages the "
     "storage team', 'backport process')."},
    {"limit", Kind::kCount, false, "Max passages to return (default 5, maximum 20)"},
    {"path_prefix", Kind::kText, false,
     "Only search chunks whose source_path starts with this prefix (e.g. 'teams/' or 'guides/')."},
    {"heading", Kind::kText, false,
     "Only search chunks where a heading contains this substring (case-insensitive)."},
    {"tag", Kind::kText, false, "Only search chunks tagged with this value in metadata.tags (case-insensitive)."},
};

constexpr Field kListFields[] = {
    {"limit", Kind::kCount, false, "Max chunks to list (default 50, maximum 200)"},
    {"path_prefix", Kind::kText, false, "Only list chunks whose source_path starts with this prefix."},
    {"offset", Kind::kCount, false, "Zero-based chunk offset for pagination"},
};

constexpr Field kGetChunkByIdFields[] = {
    {"chunk_id", Kind::kText, true, "Stable chunk ID returned in chunk metadata"},
};

constexpr Field kGetDocumentFields[] = {
    {"source_path", Kind::kText, true,
     "Indexed source path as returned in search hits (e.g. 'teams/storage.md')."},
    {"chunk_index", Kind::kCount, false,
     "Chunk index within that file (the number after '#' in citations like path#3). Omit to return all chunks "
     "for the file."},
};

constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

Json schema_of(std::span<const Field> fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& f : fields) {
    Json property = {{"description", f.description}};
    if (f.kind == Kind::kCount) {
      property["format"] = "uint";
      property["minimum"] = 0;
      property["type"] = Json::array({"integer", "null"});
    } else if (f.required) {
      property["type"] = "string";
    } else {
      property["type"] = Json::array({"string", "null"});
    }
    properties[std::string(f.name)] = std::move(property);
    if (f.required) required.push_back(f.name);
  }
  Json schema = {{"$schema", kSchemaDialect}, {"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// How a value shows in a type error, in the words of common JSON readers.
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The members of `arguments`; null stands for an empty object.
const Json& members(const Json& arguments) {
  static const Json kEmpty = Json::object();
  if (arguments.is_null()) return kEmpty;
  if (!arguments.is_object()) throw Error(fmt::format("invalid type: {}, expected a map", unexpected(arguments)));
  return arguments;
}

// The member named by `f`, or nullptr when absent.
const Json* member(const Json& object, const Field& f) {
  const auto it = object.find(f.name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& value) {
  if (!value.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", unexpected(value)));
  return value.get<std::string>();
}

std::uint64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    throw Error(fmt::format("invalid value: integer `{}`, expected u64", n));
  }
  throw Error(fmt::format("invalid type: {}, expected u64", unexpected(value)));
}

std::string required_text(const Json& object, const Field& f) {
  const Json* value = member(object, f);
  if (value == nullptr) throw Error(fmt::format("missing field `{}`", f.name));
  return text_of(*value);
}

std::optional<std::string> optional_text(const Json& object, const Field& f) {
  const Json* value = member(object, f);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return text_of(*value);
}

std::optional<std::uint64_t> optional_count(const Json& object, const Field& f) {
  const Json* value = member(object, f);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return count_of(*value);
}

}  // namespace

SearchRequest decode_search_request(const Json& arguments) {
  const Json& a = members(arguments);
  const auto& f = kSearchFields;
  SearchRequest r;
  r.query = required_text(a, f[0]);
  r.limit = optional_count(a, f[1]);
  r.path_prefix = optional_text(a, f[2]);
  r.heading = optional_text(a, f[3]);
  r.tag = optional_text(a, f[4]);
  return r;
}

ListRequest decode_list_request(const Json& arguments) {
  const Json& a = members(arguments);
  const auto& f = kListFields;
  ListRequest r;
  r.limit = optional_count(a, f[0]);
  r.path_prefix = optional_text(a, f[1]);
  r.offset = optional_count(a, f[2]);
  return r;
}

GetChunkByIdRequest decode_get_chunk_by_id_request(const Json& arguments) {
  return {required_text(members(arguments), kGetChunkByIdFields[0])};
}

GetDocumentRequest decode_get_document_request(const Json& arguments) {
  const Json& a = members(arguments);
  GetDocumentRequest r;
  r.source_path = required_text(a, kGetDocumentFields[0]);
  r.chunk_index = optional_count(a, kGetDocumentFields[1]);
  return r;
}

bool is_request_field(std::string_view name) {
  for (const std::span<const Field> fields : {std::span<const Field>(kSearchFields), std::span<const Field>(kListFields),
                                              std::span<const Field>(kGetChunkByIdFields),
                                              std::span<const Field>(kGetDocumentFields)}) {
    for (const Field& f : fields) {
      if (f.name == name) return true;
    }
  }
  return false;
}

Json search_request_schema() { return schema_of(kSearchFields); }
Json list_request_schema() { return schema_of(kListFields); }
Json get_chunk_by_id_request_schema() { return schema_of(kGetChunkByIdFields); }
Json get_document_request_schema() { return schema_of(kGetDocumentFields); }

}  // namespace quarnel::mcp
