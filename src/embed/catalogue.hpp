#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace quarnel::embed {

// How a model's output becomes one vector per text.
enum class Pooling { kCls };

// What the program knows about the one embedding model it uses: where the
// hub keeps its files and how it is run.
struct ModelInfo {
  std::string_view id;           // the model identifier, also the hub repository
  std::string_view onnx_file;    // the ONNX graph, relative to the repository root
  std::string_view tokenizer_file;
  std::string_view config_file;  // the model's table sizes
  std::span<const std::string_view> files;  // every file fetched into the cache
  std::size_t dim;
  Pooling pooling;
  std::size_t max_length;  // tokens per text, special tokens included
  std::size_t max_group;   // texts per inference call
  std::string_view query_prefix;
};

// The catalogue entry of bge-small-en-v1.5.
const ModelInfo& bge_small_en_v15();

// The directory below `cache_dir` that holds `model`'s files as regular
// files, laid out as in the hub repository.
std::filesystem::path model_files_dir(const std::filesystem::path& cache_dir, const ModelInfo& model);

}  // namespace quarnel::embed
