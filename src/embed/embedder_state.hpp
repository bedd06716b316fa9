#pragma once

// The inside of an Embedder, for the embed module and its benchmarks.

#include <cstddef>
#include <filesystem>

#include "embed/catalogue.hpp"
#include "embed/embedder.hpp"
#include "embed/onnx_session.hpp"
#include "embed/tokenizer.hpp"

namespace quarnel::embed {

// The default run_token_budget.
inline constexpr std::size_t kRunTokenBudget = 1024;

// For benchmarks: what the inference runs of an Embedder were fed so far.
struct EmbedStats {
  std::size_t runs = 0;           // calls of the runtime
  std::size_t tokens = 0;         // real tokens, special tokens included
  std::size_t padded_tokens = 0;  // rows x columns of every run
};

class Embedder {
 public:
  Embedder(const ModelInfo& model, Tokenizer tokenizer, OnnxSession session)
      : model(model), tokenizer(std::move(tokenizer)), session(std::move(session)) {}
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  const ModelInfo& model;
  Tokenizer tokenizer;
  OnnxSession session;
  // Padded tokens (rows x columns) that one inference run may take; a text
  // longer than this runs alone.
  std::size_t run_token_budget = kRunTokenBudget;
  EmbedStats stats;
};

// The embedder of `model` from the files in `files_dir`, laid out as in the
// hub repository. Throws the Error of the tokenizer or the session.
EmbedderPtr open_embedder(const std::filesystem::path& files_dir, const ModelInfo& model);

}  // namespace quarnel::embed
