#pragma once

// The inside of an Embedder, for the embed module and its benchmarks.

#include <filesystem>

#include "embed/catalogue.hpp"
#include "embed/embedder.hpp"
#include "embed/onnx_session.hpp"
#include "embed/tokenizer.hpp"

namespace quarnel::embed {

class Embedder {
 public:
  Embedder(const ModelInfo& model, Tokenizer tokenizer, OnnxSession session)
      : model(model), tokenizer(std::move(tokenizer)), session(std::move(session)) {}
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  const ModelInfo& model;
  Tokenizer tokenizer;
  OnnxSession session;
};

// The embedder of `model` from the files in `files_dir`, laid out as in the
// hub repository. Throws the Error of the tokenizer or the session.
EmbedderPtr open_embedder(const std::filesystem::path& files_dir, const ModelInfo& model);

}  // namespace quarnel::embed
