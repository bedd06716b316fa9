#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quarnel::embed {

// What a model's config.json says about the tables its ids index, where it
// says it: the tokenizer must give no id the model would look up out of
// range.
struct ModelConfig {
  std::optional<std::int64_t> vocab_size;       // rows of the token embedding table
  std::optional<std::int64_t> type_vocab_size;  // rows of the token type table
};

// Reads a config.json text. The sizes above and max_position_embeddings
// are optional, but each one given must be a positive integer, and
// max_position_embeddings at least `max_length`, the tokens a text may have.
// Throws Error naming the member that breaks this, or
// "malformed config.json: ..." for text that is not JSON.
ModelConfig parse_model_config(std::string_view text, std::size_t max_length);

// Throws Error "read {}" or "parse {}" (the file) with the cause.
ModelConfig read_model_config(const std::filesystem::path& file, std::size_t max_length);

}  // namespace quarnel::embed
