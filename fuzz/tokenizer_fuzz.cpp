// A tokenizer.json read from text, then used on a few texts.
#include "embed/tokenizer.hpp"
#include "fuzz_input.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto tokenizer = quarnel::embed::Tokenizer::from_json(fuzz_text(data, size), 512);
    for (const char* text : {"", "Hello, world!", "caf\xc3\xa9 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac [CLS] x##y"}) {
      (void)tokenizer.encode(text);
    }
  } catch (const quarnel::Error&) {
  }
  return 0;
}
