#include "store/corpus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>

#include "embed/embedder.hpp"
#include "store/compat.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/parallel.hpp"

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

// Rows are read on the calling thread and handed on in batches; worker
// threads parse the JSON columns and count the BM25 statistics of each
// batch while the next ones are read.
constexpr std::size_t kBatchRows = 8192;
constexpr std::size_t kMaxWorkers = 8;

struct Batch {
  std::size_t first_doc = 0;
  std::vector<IndexedChunk> chunks;
  std::vector<std::string> headings;  // JSON texts, until parsed into `chunks`
  std::vector<std::string> metadata;
  bm25::Bm25Part bm25;
};

void finish_batch(Batch& batch) {
  std::vector<std::string_view> texts;
  texts.reserve(batch.chunks.size());
  for (std::size_t i = 0; i < batch.chunks.size(); ++i) {
    batch.chunks[i].headings = parse_headings(batch.headings[i]);
    batch.chunks[i].metadata = parse_metadata(batch.metadata[i]);
    texts.push_back(batch.chunks[i].text);
  }
  batch.headings = {};
  batch.metadata = {};
  batch.bm25 = bm25::count_bm25_part(texts, batch.first_doc);
}

// Enough floats for every vector the query can return, so that
// vector_data is allocated once: each row holds at most kDim floats unless
// its dim says otherwise (then the buffer grows), and no more floats than
// the file has bytes / 4. Reserved pages that stay unused are never touched.
std::size_t vector_capacity(Connection& db) {
  Statement range = db.prepare("SELECT MAX(id) - MIN(id) + 1 FROM embeddings");
  if (!range.step() || range.column_type(0) != ColumnType::kInteger) return 0;
  const std::int64_t rows = range.read_int64(0);
  Statement pages = db.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!pages.step() || pages.column_type(0) != ColumnType::kInteger) return 0;
  const std::int64_t bytes = pages.read_int64(0);
  if (rows <= 0 || bytes <= 0) return 0;
  const std::uint64_t by_rows = static_cast<std::uint64_t>(rows) * embed::kDim;
  return static_cast<std::size_t>(std::min(by_rows, static_cast<std::uint64_t>(bytes) / 4));
}

Corpus load_rows(Connection& db) {
  check_compat(db);
  Corpus corpus;
  corpus.vector_data.reserve(vector_capacity(db));
  // Offsets into vector_data; the spans are set once the buffer stops growing.
  std::vector<std::size_t> vector_offsets;
  std::deque<Batch> batches;  // stable addresses for the workers
  {
    util::TaskGroup workers(util::worker_count(kMaxWorkers));
    Statement row = db.prepare(kLoadQuery);
    std::size_t n_rows = 0;
    while (row.step()) {
      if (batches.empty() || batches.back().chunks.size() == kBatchRows) {
        if (!batches.empty()) workers.submit([&batch = batches.back()] { finish_batch(batch); });
        batches.emplace_back().first_doc = n_rows;
        batches.back().chunks.reserve(kBatchRows);
      }
      Batch& batch = batches.back();
      IndexedChunk& chunk = batch.chunks.emplace_back();
      chunk.id = row.read_int64(0);
      chunk.source_path = row.read_text(1);
      chunk.chunk_index = read_size(row, 2, "chunk_index");
      chunk.text = row.read_text(3);
      batch.headings.emplace_back(row.read_text(4));
      batch.metadata.emplace_back(row.read_text(5));
      const std::size_t dim = read_size(row, 6, "dim");
      const std::span<const std::byte> blob = row.read_blob(7);
      // Written without dim * 4, which could overflow for a corrupt dim.
      if (blob.size() % 4 != 0 || blob.size() / 4 != dim) {
        throw Error(fmt::format("blob length {} != dim*4 ({})", blob.size(), static_cast<unsigned __int128>(dim) * 4));
      }
      const std::size_t offset = corpus.vector_data.size();
      corpus.vector_data.resize(offset + dim);
      decode_vector(blob, std::span<float>(corpus.vector_data).subspan(offset, dim));
      vector_offsets.push_back(offset);
      ++n_rows;
    }
    if (!batches.empty()) workers.submit([&batch = batches.back()] { finish_batch(batch); });
    workers.wait();
    corpus.chunks.reserve(n_rows);
  }

  std::vector<bm25::Bm25Part> parts;
  parts.reserve(batches.size());
  for (Batch& batch : batches) {
    std::move(batch.chunks.begin(), batch.chunks.end(), std::back_inserter(corpus.chunks));
    parts.push_back(std::move(batch.bm25));
  }
  batches.clear();
  corpus.bm25 = bm25::join_bm25_parts(std::move(parts), util::worker_count(kMaxWorkers));

  for (std::size_t i = 0; i < corpus.chunks.size(); ++i) {
    const std::size_t end = i + 1 < corpus.chunks.size() ? vector_offsets[i + 1] : corpus.vector_data.size();
    corpus.chunks[i].vector =
        std::span<const float>(corpus.vector_data).subspan(vector_offsets[i], end - vector_offsets[i]);
  }
  return corpus;
}

}  // namespace

Corpus load_corpus(Connection& db) {
  return context("load documents", [&] { return load_rows(db); });
}

}  // namespace quarnel::store
