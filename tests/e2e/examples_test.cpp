// The example tree and golden citations that the README's first command
// indexes: they must keep working together, so that the example cannot rot
// as the documents or the program change.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "main/eval_cases.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(QUARNEL_SOURCE_DIR) / "examples";

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    const RunResult r = quarnel({"index", "--input", (kExamples / "docs").string(), "--db", "ex.db"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult quarnel(std::vector<std::string> args) { return run_quarnel(args, options_); }

  TempDir dir_;
  RunOptions options_;
};

TEST_F(Examples, EveryGoldenCitationNamesAnIndexedChunk) {
  const std::vector<cli::EvalCase> cases = cli::parse_eval_cases(read_file(kExamples / "cases.json"));
  ASSERT_FALSE(cases.empty());
  for (const cli::EvalCase& c : cases) {
    EXPECT_FALSE(c.relevant.empty()) << c.query;
    for (const std::string& cite : c.relevant) {
      const std::size_t hash = cite.rfind('#');
      ASSERT_NE(hash, std::string::npos) << cite;
      const RunResult r =
          quarnel({"get", "--db", "ex.db", "--path", cite.substr(0, hash), "--chunk", cite.substr(hash + 1)});
      EXPECT_EQ(r.status, 0) << c.query << ": " << r.err;
    }
  }
}

TEST_F(Examples, GoldenCitationsEvaluateToARecallAboveZero) {
  const std::size_t count = cli::parse_eval_cases(read_file(kExamples / "cases.json")).size();
  const RunResult r = quarnel({"eval", "--db", "ex.db", "--cases", (kExamples / "cases.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(cases=(\d+) recall@5=([0-9.]+) mrr=([0-9.]+)\n)"))) << r.out;
  EXPECT_EQ(std::stoul(m[1].str()), count);
  EXPECT_GT(std::stod(m[2].str()), 0.0) << r.out;
}

}  // namespace
}  // namespace quarnel::test
