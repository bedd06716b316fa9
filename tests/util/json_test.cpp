#include "util/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "support/nested_json.hpp"

namespace quarnel::util {
namespace {

using test::nested_array;
using test::nested_object;

constexpr std::size_t kBound = kMaxJsonDepth;

TEST(JsonDepth, FindsTheBracketThatOpensOneLevelTooMany) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::optional<std::size_t> at;
  };
  const std::vector<Case> cases = {
      {"", 0, std::nullopt},
      {"1", 0, std::nullopt},
      {"[]", 0, 0},
      {"[]", 1, std::nullopt},
      {"[[]]", 1, 1},
      {"[[],[]]", 2, std::nullopt},
      {R"({"a":[{}]})", 2, 6},
      {R"({"a":[{}]})", 3, std::nullopt},
      // Brackets in strings, also after escaped quotes and backslashes.
      {R"(["[[[", "{{"])", 1, std::nullopt},
      {R"(["\"[[", "\\", "]]\"]"])", 1, std::nullopt},
      {R"(["\\"[])", 1, 5},
      // Closing brackets never go below zero.
      {"]]][", 1, std::nullopt},
      {"]]][[", 1, 4},
      // An unterminated string hides the rest.
      {"[\"[[[[", 1, std::nullopt},
      // So does a NUL byte outside a string, where the reader stops; in a
      // string it is one more character.
      {std::string("[]\0[[[", 6), 1, std::nullopt},
      {std::string("[\"\0\"[", 5), 1, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(json_too_deep_at(c.text, c.max_depth), c.at) << c.text;
}

TEST(ParseJson, AcceptsTheBoundAndRefusesOneLevelMore) {
  struct Case {
    std::string name;
    std::string at_bound;
    std::string beyond;
  };
  const std::vector<Case> cases = {
      {"arrays", nested_array(kBound), nested_array(kBound + 1)},
      {"objects", nested_object(kBound), nested_object(kBound + 1)},
      {"mixed", nested_object(kBound / 2, nested_array(kBound / 2, "\"[\"")),
       nested_object(kBound / 2, nested_array(kBound / 2 + 1))},
      {"beside a string", R"(["{{{{",)" + nested_array(kBound - 1) + "]", R"(["]]]]",)" + nested_array(kBound) + "]"},
      {"far beyond", "[]", nested_array(100000)},
      {"objects far beyond", "{}", nested_object(100000)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_json(c.at_bound).has_value()) << c.name;
    std::string error;
    EXPECT_FALSE(parse_json(c.beyond, &error).has_value()) << c.name;
    EXPECT_TRUE(error.starts_with("nested deeper than 512 levels at byte ")) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(parse_json(nested_array(kBound + 1), &error));
  EXPECT_EQ(error, "nested deeper than 512 levels at byte 513");
}

TEST(ParseJson, ReportsTextThatIsNotJson) {
  for (const std::string_view text : {"", "{", "[1,]", "nul", "{\"a\":1} x", "\"\xff\""}) {
    std::string error;
    EXPECT_FALSE(parse_json(text).has_value()) << text;
    EXPECT_FALSE(parse_json(text, &error).has_value()) << text;
    EXPECT_TRUE(error.find("parse error") != std::string::npos) << text << ": " << error;
  }
  EXPECT_EQ(parse_json(" {\"a\": [1, \"x\"]}\n"), nlohmann::json({{"a", {1, "x"}}}));
}

// Runs `step` on a thread with a 4 MiB stack: half the usual 8 MiB, with
// room for sanitizer builds, whose frames are several times larger, and
// less than a value nested 30,000 deep needs in any build.
void on_small_stack(std::function<void()> step) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 << 20);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &step), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParseJson, AValueAtTheBoundSurvivesCopyComparisonDumpAndDestruction) {
  for (const std::string& text : {nested_array(kBound), nested_object(kBound)}) {
    on_small_stack([&] {
      std::optional<nlohmann::json> value = parse_json(text);
      ASSERT_TRUE(value.has_value());
      const nlohmann::json copy = *value;
      EXPECT_TRUE(copy == *value);
      EXPECT_FALSE(copy < *value);
      EXPECT_EQ(copy.dump(), text);
      value.reset();
    });
  }
}

}  // namespace
}  // namespace quarnel::util
