#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::remote {

// CRC-32C (Castagnoli) of `bytes`, continuing from `crc`, the value of the
// bytes before them (0 for none): crc32c_extend(crc32c_extend(0, a), b) is
// the CRC of a followed by b. This is the checksum Cloud Storage keeps for
// every object. Uses the processor's CRC32 instruction where it has one
// (SSE4.2, checked at run time), else a table. Thread-safe.
std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes);

// For tests: the two ways crc32c_extend computes, each forced. The SSE4.2
// one may run only where crc32c_sse42_available_for_tests() is true.
std::uint32_t crc32c_extend_table_for_tests(std::uint32_t crc, std::string_view bytes);
std::uint32_t crc32c_extend_sse42_for_tests(std::uint32_t crc, std::string_view bytes);
bool crc32c_sse42_available_for_tests();

}  // namespace quarnel::remote
