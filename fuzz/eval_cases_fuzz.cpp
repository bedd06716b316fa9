// The evaluation cases file.
#include "fuzz_input.hpp"
#include "main/eval_cases.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto cases = quarnel::cli::parse_eval_cases(fuzz_text(data, size));
    const std::vector<std::string> cites = {"a.md#0", "b.md#1"};
    for (const auto& c : cases) (void)quarnel::cli::score_case(c, cites, 5);
  } catch (const quarnel::Error&) {
  }
  return 0;
}
