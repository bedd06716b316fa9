#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "embed/embedder.hpp"
#include "main/commands.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/unicode.hpp"

namespace quarnel::cli {
namespace {

// The dot product in element order over the shorter vector.
float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

void run_embed(const EmbedArgs& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.text.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args.text[i];
  }
  const std::string_view query = util::trim(joined);
  if (query.empty()) throw Error("usage: quarnel embed <query>");

  embed::EmbedderPtr embedder = context("init embedder", [] { return embed::load_embedder(); });
  const std::vector<float> v = embed::embed_query(*embedder, query);
  std::string out = fmt::format("dim={} query={}\nfirst8=[", v.size(), query);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, v.size()); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:.6f}", v[i]);
  }
  out += "]\n";
  util::write_out(stdout, out);

  const std::array<std::string, 3> passages = {
      "The dog is running in the park",
      "A canine is running through the park",
      "I love eating pizza for dinner",
  };
  const auto vectors = embed::embed_passages(*embedder, passages);
  util::out("cosine({}, {}) = {:.4f}\n", passages[0], passages[1], similarity(vectors[0], vectors[1]));
  util::out("cosine({}, {}) = {:.4f}\n", passages[0], passages[2], similarity(vectors[0], vectors[2]));
}

}  // namespace quarnel::cli
