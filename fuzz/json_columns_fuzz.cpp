// The JSON columns of a database (headings, metadata) as the readers take
// them: the input, split at the first NUL byte into the two texts, is
// stored in a real index file, loaded with load_corpus and filtered by
// heading and tag as search does.
#include <unistd.h>

#include <filesystem>

#include "fuzz_input.hpp"
#include "search/filters.hpp"
#include "store/compat.hpp"
#include "store/connection.hpp"
#include "store/corpus.hpp"
#include "store/write_transaction.hpp"
#include "util/error.hpp"

namespace {

using namespace quarnel;

const std::filesystem::path& db_path() {
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("quarnel-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "columns.db";
    store::Connection db = store::open_for_index(file);
    store::write_index(db, {}, {}, std::nullopt);
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view headings = input.substr(0, nul);
  const std::string_view metadata = nul == std::string_view::npos ? "{}" : input.substr(nul + 1);
  {
    store::Connection db = store::open_for_index(db_path());
    db.exec("DELETE FROM embeddings; DELETE FROM documents");
    store::Statement insert = db.prepare("INSERT INTO documents VALUES (1, 'a.md', 0, 'text', ?1, ?2)");
    insert.bind_text(1, headings);
    insert.bind_text(2, metadata);
    insert.run();
    db.exec("INSERT INTO embeddings VALUES (1, 0, X'')");
  }
  store::Connection reader = store::open_read_only(db_path());
  const store::Corpus corpus = store::load_corpus(reader);
  for (const char* needle : {"release", "a", "true", "2024"}) {
    search::SearchFilters filters;
    filters.heading = needle;
    filters.tag = needle;
    for (const auto& chunk : corpus.chunks) (void)search::chunk_matches_filter(filters, chunk);
  }
  return 0;
}
