#include "remote/file_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::remote {
namespace {

// Around the file's buffer of 128 KiB: pieces that fill it exactly, overflow
// it, or are larger than it, with the buffer empty or not; past the first
// write-back step too.
TEST(OutputFile, PiecesOfEverySizeReachTheFileWholeAndInOrder) {
  test::TempDir dir;
  constexpr std::size_t kBuffer = 128 * 1024;
  constexpr std::size_t kMiB = 1 << 20;
  const std::vector<std::size_t> sizes = {
      0, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,  // eight fill it exactly
      1, kBuffer - 1,                                             // and so do these two
      kBuffer,                                                    // one written as it comes
      7, kBuffer,                                                 // one overflowing it
      3 * kMiB, 5 * kMiB, kBuffer + 1,                            // filling it, then written
      0, 123, 16384};
  std::string expected;
  OutputFile file = OutputFile::create(dir / "out");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string piece(sizes[i], static_cast<char>('a' + i));
    if (!piece.empty()) piece.front() = static_cast<char>('A' + i);
    file.write(piece);
    expected += piece;
  }
  EXPECT_TRUE(file.sync());
  EXPECT_EQ(test::read_file(dir / "out"), expected);
  file.write("tail");
  file.close();
  EXPECT_EQ(test::read_file(dir / "out"), expected + "tail");
}

// A buffered write fails later; its error must not be lost.
TEST(OutputFile, AFailedWriteOfBufferedBytesIsReportedBySyncAndClose) {
  const std::vector<std::string> ways = {"sync", "close"};
  for (const std::string& way : ways) {
    OutputFile file = OutputFile::create("/dev/full");
    file.write("small enough to be buffered");
    try {
      if (way == "sync") {
        file.sync();
      } else {
        file.close();
      }
      ADD_FAILURE() << way << ": no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "No space left on device") << way;
    }
  }
  OutputFile file = OutputFile::create("/dev/full");
  EXPECT_THROW(file.write(std::string(2u << 20, 'x')), Error);
}

}  // namespace
}  // namespace quarnel::remote
