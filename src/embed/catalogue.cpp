#include "embed/catalogue.hpp"

#include <array>
#include <string>

#include "embed/embedder.hpp"

namespace quarnel::embed {
namespace {

constexpr std::array<std::string_view, 5> kBgeFiles = {
    "config.json", "special_tokens_map.json", "tokenizer_config.json", "tokenizer.json", "onnx/model.onnx",
};

}  // namespace

const ModelInfo& bge_small_en_v15() {
  static const ModelInfo info{
      .id = kModelId,
      .onnx_file = "onnx/model.onnx",
      .tokenizer_file = "tokenizer.json",
      .config_file = "config.json",
      .files = kBgeFiles,
      .dim = kDim,
      .pooling = Pooling::kCls,
      .max_length = 512,
      .max_group = 256,
      .query_prefix = kQueryPrefix,
  };
  return info;
}

std::filesystem::path model_files_dir(const std::filesystem::path& cache_dir, const ModelInfo& model) {
  // "models--OWNER--NAME", the directory name the hub's own clients use.
  std::string name = "models--";
  for (char c : model.id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return cache_dir / name;
}

}  // namespace quarnel::embed
