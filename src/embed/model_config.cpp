#include "embed/model_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "embed/json_fields.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace quarnel::embed {

namespace jf = json_fields;
using nlohmann::json;

ModelConfig parse_model_config(std::string_view text, std::size_t max_length) {
  ModelConfig config;
  try {
    const json j = jf::parse(text, "config.json");
    jf::object(j, "config.json");
    auto size = [&](std::string_view key) -> std::optional<std::int64_t> {
      const json* value = jf::find(j, key);
      if (value == nullptr) return std::nullopt;
      return jf::integer(*value, key, 1);
    };
    config.vocab_size = size("vocab_size");
    config.type_vocab_size = size("type_vocab_size");
    if (const auto positions = size("max_position_embeddings");
        positions && *positions < static_cast<std::int64_t>(max_length)) {
      throw Error(fmt::format("max_position_embeddings is {}, fewer than the {} tokens a text may have", *positions,
                              max_length));
    }
  } catch (const json::exception& e) {
    throw Error(fmt::format("malformed config.json: {}", e.what()));
  }
  return config;
}

ModelConfig read_model_config(const std::filesystem::path& file, std::size_t max_length) {
  const std::string text =
      context(fmt::format("read {}", util::path_text(file)), [&] { return util::read_file(file); });
  return context(fmt::format("parse {}", util::path_text(file)),
                 [&] { return parse_model_config(text, max_length); });
}

}  // namespace quarnel::embed
