// chunk_markdown on any text. It requires valid UTF-8, which the input
// collection checks first, so invalid bytes become U+FFFD here.
#include "fuzz_input.hpp"
#include "index/chunker.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quarnel::util::to_valid_utf8(fuzz_text(data, size));
  for (const auto& chunk : quarnel::index::chunk_markdown("docs/a.md", text)) {
    (void)chunk.metadata.dump();
  }
  return 0;
}
