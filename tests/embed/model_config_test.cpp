#include "embed/model_config.hpp"

#include <gtest/gtest.h>

#include "support/nested_json.hpp"
#include "support/test_model.hpp"
#include "util/error.hpp"

namespace quarnel::embed {
namespace {

TEST(ModelConfig, ReadsTheTableSizesWhereGiven) {
  const ModelConfig fixture = read_model_config(test::test_model_dir() / "config.json", 512);
  EXPECT_EQ(fixture.vocab_size, 663);
  EXPECT_EQ(fixture.type_vocab_size, std::nullopt);
  const ModelConfig both = parse_model_config(R"({"vocab_size": 30522, "type_vocab_size": 2, "other": [1]})", 512);
  EXPECT_EQ(both.vocab_size, 30522);
  EXPECT_EQ(both.type_vocab_size, 2);
  EXPECT_EQ(parse_model_config("{}", 512).vocab_size, std::nullopt);
}

TEST(ModelConfig, RefusesSizesThatAreNotPositiveIntegers) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "config.json is an array, expected an object"},
      {R"({"vocab_size": -1})", "vocab_size is -1, expected an integer of at least 1"},
      {R"({"vocab_size": 0})", "vocab_size is 0, expected an integer of at least 1"},
      {R"({"vocab_size": 1e21})", "vocab_size is 1e+21, expected an integer of at least 1"},
      {R"({"vocab_size": 663.5})", "vocab_size is 663.5, expected an integer of at least 1"},
      {R"({"vocab_size": "663"})", "vocab_size is \"663\", expected an integer of at least 1"},
      {R"({"type_vocab_size": false})", "type_vocab_size is false, expected an integer of at least 1"},
      {R"({"max_position_embeddings": 256})",
       "max_position_embeddings is 256, fewer than the 512 tokens a text may have"},
      {R"({"max_position_embeddings": -512})",
       "max_position_embeddings is -512, expected an integer of at least 1"},
  };
  for (const Case& c : cases) {
    try {
      parse_model_config(c.text, 512);
      ADD_FAILURE() << c.text << ": no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.message) << c.text;
    }
  }
  const std::string deep = "{\"x\":" + test::nested_array(100000) + "}";
  for (const std::string& text : {std::string("{\"vocab_size\": "), deep}) {
    try {
      parse_model_config(text, 512);
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().starts_with("malformed config.json: ")) << e.message();
    }
  }
}

}  // namespace
}  // namespace quarnel::embed
