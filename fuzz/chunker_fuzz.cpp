// chunk_markdown on any text, and the heading parse under it. The chunker
// requires valid UTF-8, which the input collection checks first, so invalid
// bytes become U+FFFD here. Aborts when the heading parse in small segments
// finds other headings than one parse of the whole text, or when a chunk
// breaks the chunker's invariants. The chunker's refusal of a file whose
// chunks would pass their bound is an allowed outcome; the bound must count
// at least what the records hold.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "index/chunker.hpp"
#include "index/markdown_headings.hpp"
#include "store/chunk.hpp"
#include "store/schema.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const quarnel::index::HeadingSpan& a, const quarnel::index::HeadingSpan& b) {
  return a.level == b.level && a.start == b.start && a.end == b.end && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::string text = util::to_valid_utf8(fuzz_text(data, size));

  const auto whole = index::parse_headings(text, text.size() + 1);
  const auto parts = index::parse_headings(text, 64);
  require(whole.size() == parts.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    require(same(whole[i], parts[i]));
    require(whole[i].start < whole[i].end && whole[i].end <= text.size());
    require(i == 0 || whole[i - 1].end <= whole[i].start);
    require(whole[i].text.find('\0') == std::string::npos);
  }

  std::uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::vector<index::Chunk> chunks;
  try {
    chunks = index::chunk_markdown("docs/a.md", text);
  } catch (const Error&) {
    return 0;
  }
  std::uint64_t record_bytes = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    require(chunk.chunk_index == i);
    require(util::is_valid_utf8(chunk.text) && !util::trim(chunk.text).empty());
    std::string path;
    for (const std::string& h : chunk.headings) {
      require(!h.empty());
      path += (path.empty() ? "" : " > ") + h;
    }
    require(chunk.headings.empty() || chunk.text.starts_with(path + "\n\n"));
    const auto start = chunk.metadata.at("_start_line").get<std::uint64_t>();
    const auto end = chunk.metadata.at("_end_line").get<std::uint64_t>();
    require(1 <= start && start <= end && end <= lines);
    // The stored text of the shared front matter and the chunk's own keys
    // is the dump of the merged object.
    const auto merged = store::merged_metadata(chunk);
    require(store::metadata_json(chunk) == merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    (void)merged.dump();
    record_bytes += chunk.source_path.size() + chunk.text.size() + store::headings_json(chunk.headings).size() +
                    store::metadata_json(chunk).size();
  }
  // One byte less than the records hold must be refused.
  if (record_bytes > 0) {
    bool refused = false;
    try {
      (void)index::chunk_markdown("docs/a.md", text, record_bytes - 1);
    } catch (const Error&) {
      refused = true;
    }
    require(refused);
  }
  return 0;
}
