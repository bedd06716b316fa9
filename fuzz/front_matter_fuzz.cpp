// Front matter: the YAML block at the start of a markdown file, turned
// into the metadata JSON that the index stores. Files are checked to be
// UTF-8 before they are split, so invalid bytes become U+FFFD here.
#include "fuzz_input.hpp"
#include "index/front_matter.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = quarnel::util::to_valid_utf8(fuzz_text(data, size));
  const std::string with_marker = "---\n" + file;
  for (const std::string_view candidate : {std::string_view(with_marker), std::string_view(file)}) {
    const auto split = quarnel::index::split_front_matter(candidate);
    const std::string stored = split.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // What the index writes, its readers must read back.
    if (!quarnel::util::parse_json(stored)) __builtin_trap();
  }
  return 0;
}
