#include "embed/embedder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "embed/embedder_state.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_config.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace quarnel::embed {
namespace {

void create_cache_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;  // the current directory
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::file_exists);
  if (ec) throw Error(fmt::format("create model cache dir {}", util::path_text(dir)), os_error(ec.value()));
}

// Scales `v` to unit length; a vector whose squared length is 0 or not a
// number stays as it is.
void normalize(std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (!(s > 0.0f)) return;
  const float norm = std::sqrt(s);
  for (float& x : v) x /= norm;
}

// The model's vectors for `texts`, in groups of at most max_group texts per run.
std::vector<std::vector<float>> run_model(Embedder& e, std::span<const std::string> texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (std::size_t at = 0; at < texts.size(); at += e.model.max_group) {
    const auto group = texts.subspan(at, std::min(e.model.max_group, texts.size() - at));
    auto vectors = e.session.embed(e.tokenizer.encode_batch(group), e.model.dim);
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

void EmbedderDeleter::operator()(Embedder* e) const { delete e; }

EmbedderPtr open_embedder(const std::filesystem::path& files_dir, const ModelInfo& model) {
  const ModelConfig config = read_model_config(files_dir / model.config_file, model.max_length);
  Tokenizer tokenizer = Tokenizer::from_file(files_dir / model.tokenizer_file, model.max_length, config);
  OnnxSession session = OnnxSession::open(files_dir / model.onnx_file);
  return EmbedderPtr(new Embedder(model, std::move(tokenizer), std::move(session)));
}

EmbedderPtr load_embedder() {
  const std::filesystem::path dir = model_cache_dir();
  create_cache_dir(dir);
  const ModelInfo& model = bge_small_en_v15();
  return context(fmt::format("load embedding model ({})", model.id), [&] {
    return open_embedder(ensure_model_files(dir, model), model);
  });
}

std::vector<std::vector<float>> embed_passages(Embedder& embedder, std::span<const std::string> texts) {
  if (texts.empty()) return {};
  auto vectors = context("embed batch", [&] { return run_model(embedder, texts); });
  for (auto& v : vectors) normalize(v);
  return vectors;
}

std::vector<float> embed_query(Embedder& embedder, std::string_view query) {
  const std::string text = fmt::format("{}{}", embedder.model.query_prefix, query);
  auto vectors = context("embed", [&] { return run_model(embedder, std::span<const std::string>(&text, 1)); });
  if (vectors.empty()) throw Error("empty embedding");
  std::vector<float> v = std::move(vectors.back());
  normalize(v);
  return v;
}

}  // namespace quarnel::embed
