#include "embed/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/nested_json.hpp"
#include "support/test_model.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarnel::embed {
namespace {

using nlohmann::json;

json fixture_json() { return json::parse(test::read_file(test::test_model_dir() / "tokenizer.json")); }

Tokenizer fixture_tokenizer() { return Tokenizer::from_file(test::test_model_dir() / "tokenizer.json", 512); }

// token_ids.json holds the ids the Hugging Face tokenizers package gives for
// these texts with the same tokenizer.json (see reference_ids.py).
TEST(Tokenizer, AgreesWithTheReferenceTokenizerOnEveryText) {
  const json ref = json::parse(test::read_file(test::test_model_dir() / "token_ids.json"));
  const Tokenizer tok = fixture_tokenizer();
  ASSERT_GT(ref["cases"].size(), 20u);
  for (const json& c : ref["cases"]) {
    const std::string text = c["text"];
    const Encoding e = tok.encode(text);
    EXPECT_EQ(e.ids, c["ids"].get<std::vector<std::int64_t>>()) << "text: " << text;
    EXPECT_EQ(e.type_ids, std::vector<std::int64_t>(e.ids.size(), 0)) << "text: " << text;
  }
}

TEST(Tokenizer, PadsABatchToItsLongestTextLikeTheReference) {
  const json ref = json::parse(test::read_file(test::test_model_dir() / "token_ids.json"))["batch"];
  const std::vector<std::string> texts = ref["texts"];
  const TokenBatch batch = fixture_tokenizer().encode_batch(texts);
  ASSERT_EQ(batch.rows, texts.size());
  std::vector<std::int64_t> ids, mask, types;
  for (std::size_t r = 0; r < batch.rows; ++r) {
    for (auto v : ref["ids"][r]) ids.push_back(v);
    for (auto v : ref["attention_mask"][r]) mask.push_back(v);
    for (auto v : ref["type_ids"][r]) types.push_back(v);
  }
  EXPECT_EQ(batch.cols, ref["ids"][0].size());
  EXPECT_EQ(batch.input_ids, ids);
  EXPECT_EQ(batch.attention_mask, mask);
  EXPECT_EQ(batch.token_type_ids, types);
}

TEST(Tokenizer, TruncatesToItsMaximumLengthWithTheSpecialTokens) {
  const Tokenizer tok = Tokenizer::from_file(test::test_model_dir() / "tokenizer.json", 5);
  const Encoding full = fixture_tokenizer().encode("the dog is running in the park");
  const Encoding cut = tok.encode("the dog is running in the park");
  ASSERT_EQ(cut.ids.size(), 5u);
  EXPECT_EQ(cut.ids.front(), full.ids.front());
  EXPECT_EQ(cut.ids.back(), full.ids.back());
  EXPECT_EQ(std::vector<std::int64_t>(cut.ids.begin() + 1, cut.ids.end() - 1),
            std::vector<std::int64_t>(full.ids.begin() + 1, full.ids.begin() + 4));
}

TEST(Tokenizer, NamesTheComponentsItDoesNotImplement) {
  struct Case {
    const char* pointer;
    json value;
    const char* message;
  };
  const Case cases[] = {
      {"/normalizer", {{"type", "NFKC"}}, "unsupported tokenizer.json normalizer \"NFKC\""},
      {"/pre_tokenizer", {{"type", "Whitespace"}}, "unsupported tokenizer.json pre_tokenizer \"Whitespace\""},
      {"/model/type", "BPE", "unsupported tokenizer.json model \"BPE\""},
      {"/post_processor", {{"type", "RobertaProcessing"}},
       "unsupported tokenizer.json post_processor \"RobertaProcessing\""},
      {"/added_tokens/4/lstrip", true, "unsupported tokenizer.json added token option lstrip of \"[MASK]\""},
      {"/added_tokens/0/normalized", true, "unsupported tokenizer.json added token option normalized of \"[PAD]\""},
      {"/post_processor/single/1/Sequence/id", "B", "unsupported tokenizer.json template sequence \"B\""},
  };
  for (const Case& c : cases) {
    json j = fixture_json();
    j[json::json_pointer(c.pointer)] = c.value;
    try {
      Tokenizer::from_json(j.dump(), 512);
      ADD_FAILURE() << c.pointer << ": no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.message);
    }
  }
}

TEST(Tokenizer, ReportsAMissingOrMalformedFile) {
  test::TempDir dir;
  try {
    Tokenizer::from_file(dir / "tokenizer.json", 512);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "read " + (dir / "tokenizer.json").string() + ": No such file or directory");
  }
  std::filesystem::create_directory(dir / "folder.json");
  try {
    Tokenizer::from_file(dir / "folder.json", 512);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "read " + (dir / "folder.json").string() + ": Is a directory");
  }
  test::write_file(dir / "tokenizer.json", "{\"model\": ");
  try {
    Tokenizer::from_file(dir / "tokenizer.json", 512);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "parse " + (dir / "tokenizer.json").string());
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_TRUE(e.causes()[0].starts_with("malformed tokenizer.json: ")) << e.causes()[0];
  }
}

TEST(Tokenizer, RefusesAFileNestedBeyondTheBound) {
  json j = fixture_json();
  // The file object is the first level.
  j["extra"] = json::parse(test::nested_array(util::kMaxJsonDepth - 1));
  EXPECT_EQ(Tokenizer::from_json(j.dump(), 512).encode("hello").ids, fixture_tokenizer().encode("hello").ids);

  for (const std::string& deep : {test::nested_array(util::kMaxJsonDepth), test::nested_array(100000)}) {
    const std::string text = "{\"extra\":" + deep + "," + fixture_json().dump().substr(1);
    try {
      Tokenizer::from_json(text, 512);
      FAIL() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "malformed tokenizer.json: nested deeper than 512 levels at byte 521");
    }
  }
}

}  // namespace
}  // namespace quarnel::embed
