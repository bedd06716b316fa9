// The command line: the input split at NUL bytes into arguments.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "main/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input = fuzz_text(data, size);
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  (void)quarnel::cli::parse(args);
  return 0;
}
