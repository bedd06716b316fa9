#include "store/chunk.hpp"

namespace quarnel::store {
namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void append_json(std::string& out, const nlohmann::json& value) { out += value.dump(-1, ' ', false, kReplace); }

}  // namespace

nlohmann::json merged_metadata(const Chunk& chunk) {
  if (!chunk.front_matter) return chunk.metadata;
  nlohmann::json merged = *chunk.front_matter;
  for (const auto& [key, value] : chunk.metadata.items()) merged[key] = value;
  return merged;
}

std::string metadata_json(const Chunk& chunk) {
  std::string out;
  if (!chunk.front_matter || chunk.front_matter->empty()) {
    append_json(out, chunk.metadata);
    return out;
  }
  if (chunk.metadata.empty()) {
    append_json(out, *chunk.front_matter);
    return out;
  }
  // Both objects iterate in byte order of their keys, as the dump of a
  // merged object would; each member is written the way that dump writes it.
  const nlohmann::json& front = *chunk.front_matter;
  auto put = [&](const std::string& key, const nlohmann::json& value) {
    out += out.empty() ? '{' : ',';
    append_json(out, nlohmann::json(key));
    out += ':';
    append_json(out, value);
  };
  auto f = front.begin();
  auto m = chunk.metadata.begin();
  while (f != front.end() || m != chunk.metadata.end()) {
    if (m == chunk.metadata.end() || (f != front.end() && f.key() < m.key())) {
      put(f.key(), f.value());
      ++f;
    } else {
      if (f != front.end() && f.key() == m.key()) ++f;  // the chunk's key replaces it
      put(m.key(), m.value());
      ++m;
    }
  }
  out += '}';
  return out;
}

}  // namespace quarnel::store
