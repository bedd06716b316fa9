// A `--db` value.
#include "fuzz_input.hpp"
#include "remote/location.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)quarnel::remote::parse_db_location(fuzz_text(data, size));
  } catch (const quarnel::Error&) {
  }
  return 0;
}
