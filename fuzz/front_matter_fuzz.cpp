// Front matter: the YAML block at the start of a markdown file, turned
// into the metadata JSON that the index stores.
#include "fuzz_input.hpp"
#include "index/front_matter.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = "---\n";
  text.append(fuzz_text(data, size));
  for (const std::string_view candidate : {std::string_view(text), fuzz_text(data, size)}) {
    const auto split = quarnel::index::split_front_matter(candidate);
    const std::string stored = split.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // What the index writes, its readers must read back.
    if (!quarnel::util::parse_json(stored)) __builtin_trap();
  }
  return 0;
}
