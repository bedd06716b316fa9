// util::parse_json, and what later code does with any value it returns:
// copy, compare, dump and destroy (all recursive in nlohmann-json).
#include "fuzz_input.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  std::optional<nlohmann::json> value = quarnel::util::parse_json(fuzz_text(data, size), &error);
  if (!value) return 0;
  const nlohmann::json copy = *value;
  if (!(copy == *value)) __builtin_trap();
  (void)(copy < *value);
  const std::string text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!quarnel::util::parse_json(text)) __builtin_trap();  // a dump reads back
  return 0;
}
