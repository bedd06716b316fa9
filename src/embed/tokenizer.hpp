#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/model_config.hpp"

namespace quarnel::embed {

// A batch of encoded texts, padded to its longest text, in the row-major
// [rows, cols] layout that the model's int64 inputs take.
struct TokenBatch {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::int64_t> input_ids;       // padding holds the pad id
  std::vector<std::int64_t> attention_mask;  // 1 for a token, 0 for padding
  std::vector<std::int64_t> token_type_ids;
};

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
};

// A tokenizer read from a Hugging Face tokenizer.json: added tokens matched in
// the raw text, the BERT normalizer, the BERT pre-tokenizer, a WordPiece model
// and a template post-processor; encodings truncated on the right to
// `max_length` tokens, special tokens included, and batches padded on the
// right to their longest encoding. The file's own truncation and padding
// strategies are not used; its pad id is. Immutable once built: safe to use
// from several threads.
class Tokenizer {
 public:
  // Every member it uses must be present where required and of the right
  // type; every id an integer of the id space (the vocabulary's ids, each
  // once, then one per added token outside it), below the table sizes of
  // `config` where those are known; the template must hold the text once
  // and leave room for it within `max_length`.
  // Throws Error "unsupported tokenizer.json {component} ..." for any
  // normalizer, pre-tokenizer, model, post-processor or added-token option
  // that it does not implement, or an Error naming a missing, malformed or
  // out-of-range member.
  static Tokenizer from_json(std::string_view json, std::size_t max_length, const ModelConfig& config = {});
  // Throws Error "read {}" or "parse {}" (the file) with the cause.
  static Tokenizer from_file(const std::filesystem::path& file, std::size_t max_length,
                             const ModelConfig& config = {});

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // One text with its special tokens.
  Encoding encode(std::string_view text) const;
  // Every text of `texts`, in order, padded to the longest.
  TokenBatch encode_batch(std::span<const std::string> texts) const;
  // `encodings`, in order, padded to the longest, as one batch.
  TokenBatch pad_batch(std::span<const Encoding> encodings) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace quarnel::embed
