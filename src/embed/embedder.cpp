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

// One inference run: the texts at positions [begin, end) of the call's
// length order.
struct Run {
  std::size_t begin;
  std::size_t end;
};

// Splits `lengths` (token counts, longest first) into consecutive runs. A run
// is padded to its first, longest text, and takes the following texts while
// rows x that length stays within `budget` and it holds at most `max_rows`;
// every run holds at least one text.
std::vector<Run> plan_runs(std::span<const std::size_t> lengths, std::size_t budget, std::size_t max_rows) {
  std::vector<Run> runs;
  for (std::size_t begin = 0; begin < lengths.size();) {
    const std::size_t cols = std::max<std::size_t>(lengths[begin], 1);
    const std::size_t rows = std::clamp<std::size_t>(budget / cols, 1, max_rows);
    const std::size_t end = std::min(lengths.size(), begin + rows);
    runs.push_back({begin, end});
    begin = end;
  }
  return runs;
}

// The model's vectors for `texts`, in input order. The texts run sorted by
// token count, in runs that keep padding small (see plan_runs): every token
// of a run costs the same work, padding included.
std::vector<std::vector<float>> run_model(Embedder& e, std::span<const std::string> texts) {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) encodings.push_back(e.tokenizer.encode(text));

  // Longest first; equal lengths keep their input order.
  std::vector<std::size_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return encodings[a].ids.size() > encodings[b].ids.size(); });
  std::vector<Encoding> sorted;
  std::vector<std::size_t> lengths;
  sorted.reserve(order.size());
  lengths.reserve(order.size());
  for (std::size_t i : order) {
    lengths.push_back(encodings[i].ids.size());
    sorted.push_back(std::move(encodings[i]));
  }

  std::vector<std::vector<float>> out(texts.size());
  for (const Run& run : plan_runs(lengths, e.run_token_budget, e.model.max_group)) {
    const TokenBatch batch =
        e.tokenizer.pad_batch(std::span<const Encoding>(sorted).subspan(run.begin, run.end - run.begin));
    ++e.stats.runs;
    e.stats.padded_tokens += batch.rows * batch.cols;
    for (std::size_t i = run.begin; i < run.end; ++i) e.stats.tokens += lengths[i];
    auto vectors = e.session.embed(batch, e.model.dim);
    for (std::size_t r = 0; r < vectors.size(); ++r) out[order[run.begin + r]] = std::move(vectors[r]);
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
