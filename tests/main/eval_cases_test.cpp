#include "main/eval_cases.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/nested_json.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarnel::cli {
namespace {

std::string parse_error(std::string_view text) {
  try {
    parse_eval_cases(text);
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

TEST(ParseEvalCases, ReadsBothShapesAndIgnoresOtherMembers) {
  const std::vector<EvalCase> cases = parse_eval_cases(
      " \n[{\"note\": {\"deep\": [1, 2.5e3, null, true]}, \"query\": \" how to install \","
      " \"relevant\": [\"a.md#0\", \"a.md#0\"]},\n"
      "  [\"caf\\u00e9 \\ud83d\\ude00\", []]]\n\t");
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0].query, " how to install ");
  EXPECT_EQ(cases[0].relevant, (std::vector<std::string>{"a.md#0", "a.md#0"}));
  EXPECT_EQ(cases[1].query, "caf\u00e9 \U0001F600");
  EXPECT_TRUE(cases[1].relevant.empty());
  EXPECT_TRUE(parse_eval_cases("[]").empty());
}

TEST(ParseEvalCases, NamesTheProblemWithLineAndColumn) {
  const std::pair<const char*, const char*> cases[] = {
      {"[{\"query\": \"q\"}]", "missing field `relevant` at line 1 column 15"},
      {"[\n  {\"relevant\": []}\n]", "missing field `query` at line 2 column 18"},
      {"[{\"query\": \"q\", \"relevant\": [], \"query\": \"r\"}]", "duplicate field `query` at line 1 column 33"},
      {"[{\"relevant\": [], \"relevant\": []}]", "duplicate field `relevant` at line 1 column 19"},
      {"[\"q\"]", "invalid type: string \"q\", expected struct EvalCase at line 1 column 2"},
      {"[7]", "invalid type: number `7`, expected struct EvalCase at line 1 column 2"},
      {"{\"query\": \"q\"}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[{\"query\": 1, \"relevant\": []}]", "invalid type: number `1`, expected a string at line 1 column 12"},
      {"[{\"query\": \"q\", \"relevant\": \"a.md#0\"}]",
       "invalid type: string \"a.md#0\", expected a sequence at line 1 column 29"},
      {"[{\"query\": \"q\", \"relevant\": [null]}]", "invalid type: null, expected a string at line 1 column 30"},
      {"[[\"q\"]]", "invalid length 1, expected struct EvalCase with 2 elements at line 1 column 6"},
      {"[[]]", "invalid length 0, expected struct EvalCase with 2 elements at line 1 column 3"},
      {"[[\"q\", [], 3]]", "invalid length 3, expected struct EvalCase with 2 elements at line 1 column 13"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[{\"query\": \"q\"", "EOF while parsing an object at line 1 column 15"},
      {"[{\"query\": \"q\" \"relevant\": []}]", "expected `,` or `}` at line 1 column 16"},
      {"[{\"query\": \"q\", \"relevant\": [],}]", "key must be a string at line 1 column 32"},
      {"[{\"query\": \"\u00e9\\x\"}]", "invalid escape at line 1 column 14"},
      {"[{\"query\": \"a\nb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"[{\"x\": tru}]", "expected value at line 1 column 11"},
      {"[{\"x\": 01}]", "expected `,` or `}` at line 1 column 9"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(ParseEvalCases, RefusesNestingBeyondTheBoundAtTheBracketThatExceedsIt) {
  using test::nested_array;
  using test::nested_object;
  constexpr std::size_t kBound = util::kMaxJsonDepth;
  const std::string head = "[{\"query\": \"q\", \"relevant\": [], \"x\": ";  // two levels
  // Ignored members nested to the bound are skipped.
  for (const std::string& inner : {nested_array(kBound - 2), nested_object(kBound - 2)}) {
    const std::vector<EvalCase> cases = parse_eval_cases(head + inner + "}]");
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].query, "q");
  }
  const std::size_t column = head.size() + kBound - 1;  // of the bracket that opens level 513
  const std::pair<std::string, std::string> cases[] = {
      {head + nested_array(kBound - 1) + "}]", fmt::format("recursion limit exceeded at line 1 column {}", column)},
      {head + nested_array(100000), fmt::format("recursion limit exceeded at line 1 column {}", column)},
      {nested_array(100000), "recursion limit exceeded at line 1 column 513"},
      {"[\n" + nested_object(100000), "recursion limit exceeded at line 2 column 2556"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text.substr(0, 60);
}

TEST(ScoreCase, CountsRecallWithinTheLimitAndRankOverAllHits) {
  const std::vector<std::string> hits = {"b.md#0", "c.md#1", "a.md#2"};
  struct Row {
    EvalCase c;
    std::uint64_t limit;
    double recall;
    double rr;
  };
  const Row rows[] = {
      {{"q", {"a.md#2"}}, 5, 1.0, 1.0 / 3},
      {{"q", {"a.md#2", "a.md#2"}}, 5, 0.5, 1.0 / 3},
      {{"q", {"a.md#2", "b.md#0"}}, 2, 0.5, 1.0},
      {{"q", {"a.md#2"}}, 0, 0.0, 1.0 / 3},
      {{"q", {"./a.md#2", "A.md#2"}}, 5, 0.0, 0.0},
      {{"q", {}}, 5, 0.0, 0.0},
  };
  for (const Row& r : rows) {
    const CaseScore s = score_case(r.c, hits, r.limit);
    EXPECT_DOUBLE_EQ(s.recall, r.recall) << r.c.relevant.size() << " " << r.limit;
    EXPECT_DOUBLE_EQ(s.reciprocal_rank, r.rr) << r.c.relevant.size() << " " << r.limit;
  }
  const CaseScore none = score_case(EvalCase{"q", {}}, {}, 5);
  EXPECT_EQ(none.recall, 1.0);
  EXPECT_EQ(none.reciprocal_rank, 0.0);
}

}  // namespace
}  // namespace quarnel::cli
