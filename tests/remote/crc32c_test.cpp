#include "remote/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::remote {
namespace {

using Crc = std::function<std::uint32_t(std::uint32_t, std::string_view)>;

std::string ascending(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The dispatching entry point and the two ways behind it; the SSE4.2 one
// only where the processor has it.
std::vector<std::pair<std::string, Crc>> implementations() {
  std::vector<std::pair<std::string, Crc>> out = {{"dispatch", crc32c_extend},
                                                  {"table", crc32c_extend_table_for_tests}};
  if (crc32c_sse42_available_for_tests()) out.emplace_back("sse4.2", crc32c_extend_sse42_for_tests);
  return out;
}

// Check values from RFC 3720 (iSCSI), appendix B.4, and the usual "123456789".
TEST(Crc32c, MatchesPublishedVectors) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {"hello world", 0xC99465AAu},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending(32), 0x46DD794Eu},
  };
  for (const auto& [name, crc32c] : implementations()) {
    for (const auto& [bytes, crc] : cases) EXPECT_EQ(crc32c(0, bytes), crc) << name << ", " << bytes.size() << " bytes";
  }
}

TEST(Crc32c, ExtendingPieceByPieceEqualsTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (const auto& [name, crc32c] : implementations()) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}, text.size()}) {
      EXPECT_EQ(crc32c(crc32c(0, text.substr(0, cut)), text.substr(cut)), 0x22620404u) << name << ", cut at " << cut;
    }
  }
}

// The instruction path reads eight bytes at a time after aligning its
// pointer, and runs input of three lanes or more (12 KiB) as three
// interleaved lanes, so every length and start offset must agree with the
// table, and so must long lengths around whole rounds of lanes.
TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndAlignment) {
  if (!crc32c_sse42_available_for_tests()) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::string data(40000 + 16, '\0');
  std::uint64_t x = 0x243F6A8885A308D3ull;
  for (char& c : data) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  for (std::size_t offset : {0, 1, 3, 5, 7, 8, 13}) {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 4096; ++length) lengths.push_back(length);
    for (std::size_t rounds : {1, 2, 3}) {
      for (std::size_t length = rounds * 12288 - 9; length <= rounds * 12288 + 9; ++length) lengths.push_back(length);
    }
    lengths.push_back(40000);
    for (std::size_t length : lengths) {
      std::string_view piece(data.data() + offset, length);
      ASSERT_EQ(crc32c_extend_sse42_for_tests(0x12345678u, piece), crc32c_extend_table_for_tests(0x12345678u, piece))
          << "offset " << offset << ", length " << length;
    }
  }
}

}  // namespace
}  // namespace quarnel::remote
