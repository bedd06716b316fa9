#include "remote/sha256_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kUpper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(ParseSha256Text, TakesTheFirstTokenOfTheFirstNonBlankLine) {
  const std::vector<std::string> accepted = {
      kDigest,
      kDigest + "\n",
      kDigest + "  quarnel.db\n",
      kUpper + " *kb.db\r\n",
      "\n \r\n\t" + kDigest + "\tname\nnot a digest at all\n",
      "\u00a0" + kDigest + "\u3000rest",  // Unicode white space trims and separates
  };
  for (const auto& text : accepted) EXPECT_EQ(parse_sha256_text(text), kDigest) << text;
}

TEST(ParseSha256Text, RejectsAnythingElseWithTheTrimmedLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty sha256 file"},
      {" \n\r\n\t\n", "empty sha256 file"},
      {"nothex  quarnel.db\n" + kDigest, "invalid sha256 digest in nothex  quarnel.db"},
      {kDigest.substr(1) + "\n", "invalid sha256 digest in " + kDigest.substr(1)},
      {kDigest + "0", "invalid sha256 digest in " + kDigest + "0"},
      {"  g" + kDigest.substr(1) + " x  ", "invalid sha256 digest in g" + kDigest.substr(1) + " x"},
      // A byte-order mark is not white space: it stays part of the token.
      {"\xEF\xBB\xBF" + kDigest, "invalid sha256 digest in \xEF\xBB\xBF" + kDigest},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_sha256_text(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), message);
    }
  }
}

TEST(Sha256File, WritesTheSha256sumLineAndReadsItBack) {
  TempDir dir;
  auto path = dir / "anything.sha256";
  write_file(path, "old content that is longer than the new line ...........................");
  write_sha256_file(path, kDigest);
  EXPECT_EQ(read_file(path), kDigest + "  quarnel.db\n");
  EXPECT_EQ(read_sha256_file(path), kDigest);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Sha256File, ReadGivesNothingForMissingBadOrNonUtf8Files) {
  TempDir dir;
  write_file(dir / "bad", "not a digest\n");
  write_file(dir / "latin1", kDigest + "  caf\xE9\n");
  EXPECT_EQ(read_sha256_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_sha256_file(dir / "bad"), std::nullopt);
  EXPECT_EQ(read_sha256_file(dir / "latin1"), std::nullopt);
  EXPECT_EQ(read_sha256_file(dir.path()), std::nullopt);
}

TEST(Sha256File, WriteFailureNamesThePath) {
  TempDir dir;
  auto path = dir / "no-such-dir" / "x.sha256";
  try {
    write_sha256_file(path, kDigest);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "write " + path.string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace quarnel::remote
