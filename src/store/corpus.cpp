#include "store/corpus.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>

#include "embed/embedder.hpp"
#include "store/compat.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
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
  std::optional<nlohmann::json> value = util::parse_json(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> headings;
  headings.reserve(value->size());
  for (auto& element : *value) {
    if (!element.is_string()) return {};
    headings.push_back(std::move(element.get_ref<std::string&>()));
  }
  return headings;
}

// A JSON object, or an empty one.
nlohmann::json parse_metadata(std::string_view text) {
  std::optional<nlohmann::json> value = util::parse_json(text);
  if (!value || !value->is_object()) return nlohmann::json::object();
  return std::move(*value);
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
constexpr std::size_t kBatchRows = 4096;
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kJsonBytesPerRow = 160;  // a first guess for the JSON buffer

// One row as the reading thread copies it out of SQLite; the rest of the
// IndexedChunk is built by a worker.
struct Row {
  std::int64_t id = 0;
  std::string source_path;
  std::size_t chunk_index = 0;
  std::string text;
};

struct Batch {
  std::size_t first_doc = 0;
  std::vector<Row> rows;
  // The rows' headings and metadata JSON texts back to back;
  // json_end[2i] and json_end[2i+1] end row i's two texts.
  std::string json;
  std::vector<std::size_t> json_end;
  // Filled by finish_batch.
  std::vector<IndexedChunk> chunks;
  bm25::Bm25Part bm25;
};

void finish_batch(Batch& batch) {
  batch.chunks.resize(batch.rows.size());
  std::vector<std::string_view> texts;
  texts.reserve(batch.rows.size());
  const std::string_view json = batch.json;
  std::size_t at = 0;
  for (std::size_t i = 0; i < batch.rows.size(); ++i) {
    IndexedChunk& chunk = batch.chunks[i];
    Row& row = batch.rows[i];
    chunk.id = row.id;
    chunk.source_path = std::move(row.source_path);
    chunk.chunk_index = row.chunk_index;
    chunk.text = std::move(row.text);
    const std::size_t headings_end = batch.json_end[2 * i];
    const std::size_t metadata_end = batch.json_end[2 * i + 1];
    chunk.headings = parse_headings(json.substr(at, headings_end - at));
    chunk.metadata = parse_metadata(json.substr(headings_end, metadata_end - headings_end));
    at = metadata_end;
    texts.push_back(chunk.text);
  }
  batch.rows = {};
  batch.json = {};
  batch.json_end = {};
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

// Asks for transparent huge pages under the vector buffer: it is large and
// written once, front to back, and its 4 KiB page faults are a good part of
// the load time. Where the system declines, nothing changes.
void advise_huge_pages(const std::vector<float>& buffer) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.capacity() * sizeof(float);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Corpus load_rows(Connection& db) {
  check_compat(db);
  Corpus corpus;
  corpus.vector_data.reserve(vector_capacity(db));
  advise_huge_pages(corpus.vector_data);
  // Offsets into vector_data; the spans are set once the buffer stops growing.
  std::vector<std::size_t> vector_offsets;
  std::deque<Batch> batches;  // stable addresses for the workers
  {
    // The calling thread reads; the workers take the other cores.
    util::TaskGroup workers(util::worker_count(kMaxWorkers) - 1);
    Statement row = db.prepare(kLoadQuery);
    std::size_t n_rows = 0;
    while (row.step()) {
      if (batches.empty() || batches.back().rows.size() == kBatchRows) {
        if (!batches.empty()) workers.submit([&batch = batches.back()] { finish_batch(batch); });
        Batch& next = batches.emplace_back();
        next.first_doc = n_rows;
        next.rows.reserve(kBatchRows);
        next.json.reserve(kBatchRows * kJsonBytesPerRow);
        next.json_end.reserve(2 * kBatchRows);
      }
      Batch& batch = batches.back();
      Row& out = batch.rows.emplace_back();
      out.id = row.read_int64(0);
      out.source_path = row.read_text(1);
      out.chunk_index = read_size(row, 2, "chunk_index");
      out.text = row.read_text(3);
      batch.json += row.read_text(4);
      batch.json_end.push_back(batch.json.size());
      batch.json += row.read_text(5);
      batch.json_end.push_back(batch.json.size());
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
    // The last batch is short or the last one read; this thread counts it
    // while the workers finish theirs.
    if (!batches.empty()) finish_batch(batches.back());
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
  corpus.bm25 = bm25::join_bm25_parts(std::move(parts));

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
