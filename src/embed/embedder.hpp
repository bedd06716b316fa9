#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::embed {

// The model identifier stored as meta `model_id` and shown to users.
inline constexpr std::string_view kModelId = "BAAI/bge-small-en-v1.5";
// The inference engine: part of the embedding fingerprint and the name of
// the default model cache subdirectory.
inline constexpr std::string_view kEngineName = "onnx";
inline constexpr std::size_t kDim = 384;
inline constexpr std::string_view kQueryPrefix = "Represent this sentence for searching relevant passages: ";

// The loaded sentence-embedding model. One caller at a time.
class Embedder;

struct EmbedderDeleter {
  void operator()(Embedder* e) const;
};
using EmbedderPtr = std::unique_ptr<Embedder, EmbedderDeleter>;

// QUARNEL_MODEL_CACHE, else HF_HOME, else <user cache>/quarnel/onnx.
// Throws Error "no cache directory (set XDG_CACHE_HOME or HOME)".
std::filesystem::path model_cache_dir();

// Creates the cache directory, downloads missing model files, loads the
// model. Throws Error "create model cache dir {}" or
// "load embedding model (BAAI/bge-small-en-v1.5)" with the cause.
EmbedderPtr load_embedder();

// One unit vector per text, in order. Throws Error "embed batch".
std::vector<std::vector<float>> embed_passages(Embedder& embedder, std::span<const std::string> texts);

// The unit vector of kQueryPrefix + `query`. Throws Error "embed" or
// "empty embedding".
std::vector<float> embed_query(Embedder& embedder, std::string_view query);

}  // namespace quarnel::embed
