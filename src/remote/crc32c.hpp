#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::remote {

// CRC-32C (Castagnoli) of `bytes`, continuing from `crc`, the value of the
// bytes before them (0 for none): crc32c_extend(crc32c_extend(0, a), b) is
// the CRC of a followed by b. This is the checksum Cloud Storage keeps for
// every object.
std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes);

}  // namespace quarnel::remote
