#include "store/corpus.hpp"

#include <fmt/format.h>

#include "store/compat.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"

namespace quarnel::store {
namespace {

constexpr std::string_view kLoadQuery =
    "SELECT d.id, d.source_path, d.chunk_index, d.text, d.headings, d.metadata, e.dim, e.vector\n"
    "FROM documents d\n"
    "JOIN embeddings e ON e.id = d.id\n"
    "ORDER BY d.id";

// A JSON array of strings, or nothing at all.
std::vector<std::string> parse_headings(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return {};
  std::vector<std::string> headings;
  headings.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) return {};
    headings.push_back(std::move(element.get_ref<std::string&>()));
  }
  return headings;
}

// A JSON object, or an empty one.
nlohmann::json parse_metadata(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

// A non-negative integer column as a size. Throws Error when negative.
std::size_t read_size(const Statement& row, int col, std::string_view name) {
  const std::int64_t value = row.read_int64(col);
  if (value < 0) throw Error(fmt::format("{} {} out of range at index {}", name, value, col));
  return static_cast<std::size_t>(value);
}

Corpus load_rows(Connection& db) {
  check_compat(db);
  Corpus corpus;
  // Offsets into vector_data; the spans are set once the buffer stops growing.
  std::vector<std::size_t> vector_offsets;
  Statement row = db.prepare(kLoadQuery);
  while (row.step()) {
    IndexedChunk chunk;
    chunk.id = row.read_int64(0);
    chunk.source_path = row.read_text(1);
    chunk.chunk_index = read_size(row, 2, "chunk_index");
    chunk.text = row.read_text(3);
    const std::string_view headings = row.read_text(4);
    const std::string_view metadata = row.read_text(5);
    const std::size_t dim = read_size(row, 6, "dim");
    const std::span<const std::byte> blob = row.read_blob(7);
    // Written without dim * 4, which could overflow for a corrupt dim.
    if (blob.size() % 4 != 0 || blob.size() / 4 != dim) {
      throw Error(fmt::format("blob length {} != dim*4 ({})", blob.size(), static_cast<unsigned __int128>(dim) * 4));
    }
    chunk.headings = parse_headings(headings);
    chunk.metadata = parse_metadata(metadata);

    const std::size_t offset = corpus.vector_data.size();
    corpus.vector_data.resize(offset + dim);
    decode_vector(blob, std::span<float>(corpus.vector_data).subspan(offset, dim));
    vector_offsets.push_back(offset);
    corpus.chunks.push_back(std::move(chunk));
  }

  corpus.vector_data.shrink_to_fit();
  for (std::size_t i = 0; i < corpus.chunks.size(); ++i) {
    const std::size_t end = i + 1 < corpus.chunks.size() ? vector_offsets[i + 1] : corpus.vector_data.size();
    corpus.chunks[i].vector = std::span<const float>(corpus.vector_data).subspan(vector_offsets[i], end - vector_offsets[i]);
  }

  std::vector<std::string_view> texts;
  texts.reserve(corpus.chunks.size());
  for (const IndexedChunk& chunk : corpus.chunks) texts.push_back(chunk.text);
  corpus.bm25 = bm25::build_bm25_index(texts);
  return corpus;
}

}  // namespace

Corpus load_corpus(Connection& db) {
  return context("load documents", [&] { return load_rows(db); });
}

}  // namespace quarnel::store
