#include "remote/crc32c.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::remote {
namespace {

std::string ascending(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// Check values from RFC 3720 (iSCSI), appendix B.4, and the usual "123456789".
TEST(Crc32c, MatchesPublishedVectors) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {"hello world", 0xC99465AAu},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending(32), 0x46DD794Eu},
  };
  for (const auto& [bytes, crc] : cases) {
    EXPECT_EQ(crc32c_extend(0, bytes), crc) << bytes.size() << " bytes";
  }
}

TEST(Crc32c, ExtendingPieceByPieceEqualsTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}, text.size()}) {
    std::uint32_t crc = crc32c_extend(crc32c_extend(0, text.substr(0, cut)), text.substr(cut));
    EXPECT_EQ(crc, crc32c_extend(0, text)) << cut;
  }
  EXPECT_EQ(crc32c_extend(0, text), 0x22620404u);
}

}  // namespace
}  // namespace quarnel::remote
