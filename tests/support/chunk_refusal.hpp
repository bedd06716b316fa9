#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarnel::test {

// The chunker's refusal of a file of `file_bytes` bytes whose chunks would
// hold over `bound` bytes.
inline std::string chunk_refusal(std::uint64_t bound, std::size_t file_bytes) {
  return fmt::format(
      "its chunks would hold over {} bytes of text, headings, metadata and paths, the bound for a file of {} bytes "
      "(32 x its size + 64 MiB); split the file or shorten its headings and front matter",
      bound, file_bytes);
}

}  // namespace quarnel::test
