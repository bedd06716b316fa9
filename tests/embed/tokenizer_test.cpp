#include "embed/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "embed/catalogue.hpp"
#include "embed/embedder.hpp"
#include "support/scoped_env.hpp"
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

// Long texts are read in stretches and only as far as the tokens kept need:
// the tokens must be those of reading the text whole.
TEST(Tokenizer, ReadsALongTextAsIfWhole) {
  const Tokenizer tok = fixture_tokenizer();
  auto inner = [&](const std::string& text) {
    const std::vector<std::int64_t> ids = tok.encode(text).ids;
    return std::vector<std::int64_t>(ids.begin() + 1, ids.end() - 1);
  };
  const std::vector<std::int64_t> unk = inner(std::string(150, 'a'));
  ASSERT_EQ(unk.size(), 1u);
  const std::string tail = "The Dog, running\tin the park\u00e9\u0301 \u4e2d\u6587 [MASK] dogs.";
  const std::vector<std::int64_t> tail_ids = inner(tail);
  // Words of 150 letters are one unknown token each; 300 of them pass the
  // first stretch boundaries at every kind of whitespace.
  for (const char* gap : {" ", "\n", "\t", "\r\n", " \u00a0 "}) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += std::string(150, 'a') + gap;
    std::vector<std::int64_t> want(300, unk[0]);
    want.insert(want.end(), tail_ids.begin(), tail_ids.end());
    EXPECT_EQ(inner(text + tail), want) << "gap " << gap;
  }
  // Past the limit, what follows changes nothing, however long.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "dog park ";
  const std::vector<std::int64_t> cut = tok.encode(many).ids;
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(tok.encode(many + std::string(1 << 20, 'x') + " [MASK] " + many).ids, cut);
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

// A change to the fixture's tokenizer.json: the value at `pointer` replaced,
// appended to an array ("/-"), or removed (nullopt).
struct Damage {
  const char* pointer;
  std::optional<json> value;
  const char* message;
};

std::string damaged(const Damage& d) {
  json j = fixture_json();
  const json::json_pointer at(d.pointer);
  if (d.value) {
    j[at] = *d.value;
  } else {
    j[at.parent_pointer()].erase(at.back());
  }
  return j.dump();
}

// Each file is written into a model cache and loaded as the program loads
// it; the test model's config.json gives 663 token embedding rows.
TEST(Tokenizer, RefusesADamagedFileAtLoad) {
  const json added = {{"id", 663}, {"content", "<new>"}};
  const Damage cases[] = {
      // Ids: integers, in range, one token each.
      {"/model/vocab/dog", -3, "model.vocab[\"dog\"] is -3, expected an integer in [0, 663)"},
      {"/model/vocab/dog", 1e21, "model.vocab[\"dog\"] is 1e+21, expected an integer in [0, 663)"},
      {"/model/vocab/dog", 286.5, "model.vocab[\"dog\"] is 286.5, expected an integer in [0, 663)"},
      {"/model/vocab/dog", 663, "model.vocab[\"dog\"] is 663, expected an integer in [0, 663)"},
      {"/model/vocab/dog", 18446744073709551615u,
       "model.vocab[\"dog\"] is 18446744073709551615, expected an integer in [0, 663)"},
      {"/model/vocab/dog", "286", "model.vocab[\"dog\"] is \"286\", expected an integer in [0, 663)"},
      {"/model/vocab/dog", true, "model.vocab[\"dog\"] is true, expected an integer in [0, 663)"},
      {"/model/vocab/dog", 2, "model.vocab[\"dog\"] is 2, an id another token has"},
      {"/added_tokens/0/id", 5, "added_tokens[0].id is 5, but the vocabulary gives \"[PAD]\" the id 0"},
      {"/added_tokens/0/id", -1, "added_tokens[0].id is -1, expected an integer of at least 0"},
      {"/added_tokens/-", json::object({{"id", 2}, {"content", "<new>"}}),
       "added_tokens[5].id is 2, an id another token has"},
      {"/added_tokens/-", added, "added_tokens[5].id is 663, expected an integer in [0, 663)"},
      {"/added_tokens/-", json::object({{"id", 0}, {"content", "[PAD]"}}),
       "added_tokens[5].content is \"[PAD]\", an added token already"},
      {"/post_processor/special_tokens/[CLS]/ids/0", 900,
       "post_processor.special_tokens[\"[CLS]\"].ids[0] is 900, the id of no token"},
      {"/post_processor/special_tokens/[CLS]/ids/0", -2,
       "post_processor.special_tokens[\"[CLS]\"].ids[0] is -2, expected an integer of at least 0"},
      {"/post_processor/special_tokens/[CLS]/ids/0", 3,
       "post_processor.special_tokens[\"[CLS]\"].ids[0] is 3, but \"[CLS]\" has the id 2"},
      {"/post_processor/special_tokens/[CLS]/tokens", json::array(),
       "post_processor.special_tokens[\"[CLS]\"] has 0 tokens for 1 ids"},
      {"/post_processor/single/0/SpecialToken/type_id", -1,
       "post_processor.single[0].SpecialToken.type_id is -1, expected an integer of at least 0"},
      {"/post_processor/single/1/Sequence/type_id", 0.5,
       "post_processor.single[1].Sequence.type_id is 0.5, expected an integer of at least 0"},
      {"/padding/pad_id", 1e21, "padding.pad_id is 1e+21, expected an integer of at least 0"},
      {"/padding/pad_id", 900, "padding.pad_id is 900, the id of no token"},
      {"/padding/pad_id", 1, "padding.pad_id is 1, but \"[PAD]\" has the id 0"},
      {"/padding/pad_type_id", -1, "padding.pad_type_id is -1, expected an integer of at least 0"},
      // Lengths.
      {"/model/max_input_chars_per_word", -1,
       "model.max_input_chars_per_word is -1, expected an integer of at least 0"},
      {"/model/max_input_chars_per_word", 1e21,
       "model.max_input_chars_per_word is 1e+21, expected an integer of at least 0"},
      {"/truncation/max_length", -1, "truncation.max_length is -1, expected an integer of at least 1"},
      {"/truncation/stride", 512, "truncation.stride is 512, expected less than truncation.max_length 512"},
      {"/padding/pad_to_multiple_of", 0, "padding.pad_to_multiple_of is 0, expected an integer of at least 1"},
      {"/padding/strategy", json::object({{"Fixed", 2.5}}),
       "padding.strategy.Fixed is 2.5, expected an integer of at least 1"},
      // The text goes into the template exactly once.
      {"/post_processor/single/1", json::object({{"SpecialToken", {{"id", "[SEP]"}}}}),
       "post_processor.single has 0 Sequence pieces, expected 1"},
      {"/post_processor/single/-", json::object({{"Sequence", {{"id", "A"}}}}),
       "post_processor.single has 2 Sequence pieces, expected 1"},
      // Required members and types: never a silent default.
      {"/model", std::nullopt, "model is missing"},
      {"/model", json::array(), "model is an array, expected an object"},
      {"/model/type", std::nullopt, "model.type is missing"},
      {"/model/type", 3, "model.type is 3, expected a string"},
      {"/model/vocab", std::nullopt, "model.vocab is missing"},
      {"/model/vocab", json::array(), "model.vocab is an array, expected an object"},
      {"/model/unk_token", 1, "model.unk_token is 1, expected a string"},
      {"/model/continuing_subword_prefix", json::array(),
       "model.continuing_subword_prefix is an array, expected a string"},
      {"/added_tokens", json::object(), "added_tokens is an object, expected an array"},
      {"/added_tokens/1", "[UNK]", "added_tokens[1] is \"[UNK]\", expected an object"},
      {"/added_tokens/0/content", 3, "added_tokens[0].content is 3, expected a string"},
      {"/added_tokens/2/id", std::nullopt, "added_tokens[2].id is missing"},
      {"/added_tokens/0/lstrip", "yes", "added_tokens[0].lstrip is \"yes\", expected true or false"},
      {"/normalizer/lowercase", "no", "normalizer.lowercase is \"no\", expected true or false"},
      {"/normalizer/strip_accents", 1, "normalizer.strip_accents is 1, expected true or false"},
      {"/pre_tokenizer", "BertPreTokenizer", "pre_tokenizer is \"BertPreTokenizer\", expected an object"},
      {"/post_processor/single", "A", "post_processor.single is \"A\", expected an array"},
      {"/post_processor/single/0", json::array(), "post_processor.single[0] is an array, expected an object"},
      {"/post_processor/single/0", json::object({{"Other", 1}}),
       "post_processor.single[0] is an object, expected a SpecialToken or a Sequence"},
      {"/post_processor/single/0/SpecialToken/id", 2,
       "post_processor.single[0].SpecialToken.id is 2, expected a string"},
      {"/post_processor/special_tokens/[SEP]/ids", std::nullopt,
       "post_processor.special_tokens[\"[SEP]\"].ids is missing"},
      {"/padding", 0, "padding is 0, expected an object"},
      {"/truncation/strategy", false, "truncation.strategy is false, expected a string"},
  };
  test::TempDir cache;
  test::install_test_model(cache.path());
  test::ScopedEnv env({{"QUARNEL_MODEL_CACHE", cache.path().string()}});
  const std::filesystem::path file = model_files_dir(cache.path(), bge_small_en_v15()) / "tokenizer.json";
  for (const Damage& d : cases) {
    test::write_file(file, damaged(d));
    try {
      load_embedder();
      ADD_FAILURE() << d.pointer << ": no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "load embedding model (BAAI/bge-small-en-v1.5): parse " + file.string() + ": " + d.message)
          << d.pointer;
    }
  }
  // The fixture itself loads.
  test::write_file(file, fixture_json().dump());
  EXPECT_NO_THROW(load_embedder());
}

TEST(Tokenizer, TakesAnAddedTokenOutsideTheVocabularyWhereTheModelHasRoom) {
  json j = fixture_json();
  j["added_tokens"].push_back({{"id", 663}, {"content", "<new>"}});
  const std::int64_t a = j["model"]["vocab"]["a"], dog = j["model"]["vocab"]["dog"];
  EXPECT_EQ(Tokenizer::from_json(j.dump(), 512).encode("a <new> dog").ids,
            (std::vector<std::int64_t>{2, a, 663, dog, 3}));
  try {
    Tokenizer::from_json(j.dump(), 512, ModelConfig{.vocab_size = 663});
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "added_tokens[5].id is 663, expected an integer in [0, 663)");
  }
}

TEST(Tokenizer, KeepsTypeIdsWithinTheModelsTokenTypes) {
  json j = fixture_json();
  j["post_processor"]["single"][1]["Sequence"]["type_id"] = 2;
  EXPECT_NO_THROW(Tokenizer::from_json(j.dump(), 512));
  try {
    Tokenizer::from_json(j.dump(), 512, ModelConfig{.type_vocab_size = 2});
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "post_processor.single[1].Sequence.type_id is 2, expected an integer in [0, 2)");
  }
}

TEST(Tokenizer, LeavesRoomForTheTextWithinItsMaximumLength) {
  EXPECT_EQ(Tokenizer::from_json(fixture_json().dump(), 3).encode("dog dog").ids.size(), 3u);
  try {
    Tokenizer::from_json(fixture_json().dump(), 2);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "post_processor adds 2 special tokens, leaving no room for text within 2 tokens");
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
