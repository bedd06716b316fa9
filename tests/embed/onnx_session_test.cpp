#include "embed/onnx_session.hpp"

#include <gtest/gtest.h>

#include "support/onnx_graph.hpp"
#include "support/test_model.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::embed {
namespace {

TEST(SelectOutput, TakesTheOnlyOutputElseTheFirstKnownName) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {{"anything"}, 0},
      {{"pooler_output", "last_hidden_state"}, 1},
      {{"last_hidden_state", "text_embeds"}, 1},
      {{"sentence_embedding", "token_embeddings", "last_hidden_state"}, 2},
      {{"token_embeddings", "sentence_embedding"}, 1},
      {{"a", "b"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(select_output(c.names), c.expected) << c.names.size();
}

TEST(OnnxSession, PoolsTheFirstTokenOfEachRow) {
  OnnxSession session = OnnxSession::open(test::test_model_dir() / "onnx" / "model.onnx");
  // The test model puts the masked mean at position 0 and the token's own
  // vector elsewhere: "dog" alone and [CLS] dog [SEP] (zero specials) differ
  // only by the factor 3 of the mean.
  TokenBatch one{.rows = 1, .cols = 1, .input_ids = {286}, .attention_mask = {1}, .token_type_ids = {0}};
  TokenBatch three{.rows = 1, .cols = 3, .input_ids = {2, 286, 3}, .attention_mask = {1, 1, 1},
                   .token_type_ids = {0, 0, 0}};
  const auto a = session.embed(one, 384);
  const auto b = session.embed(three, 384);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  for (std::size_t k = 0; k < 384; ++k) ASSERT_NEAR(a[0][k], 3 * b[0][k], 1e-6f);
  EXPECT_GT(session.run_time().count(), 0);
}

TEST(OnnxSession, ReportsAModelThatCannotBeLoaded) {
  test::TempDir dir;
  test::write_file(dir / "model.onnx", "not a model");
  test::write_file(dir / "empty.onnx", "");
  const std::string model = test::read_file(test::test_model_dir() / "onnx" / "model.onnx");
  test::write_file(dir / "head.onnx", model.substr(0, 1000));
  test::write_file(dir / "cut.onnx", model.substr(0, model.size() - 10));
  for (const auto& file : {dir / "missing.onnx", dir / "model.onnx", dir / "empty.onnx", dir / "head.onnx",
                           dir / "cut.onnx"}) {
    try {
      OnnxSession::open(file);
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "load model " + file.string());
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_FALSE(e.causes()[0].empty());
    }
  }
}

TEST(OnnxSession, RefusesInputsAndOutputsItCannotFeedOrRead) {
  using test::kOnnxFloat;
  using test::kOnnxInt64;
  using test::OnnxTensor;
  const OnnxTensor ids{"input_ids", kOnnxInt64, {"batch", "sequence"}};
  struct Case {
    std::vector<OnnxTensor> inputs, outputs;
    std::string message;
  };
  const Case cases[] = {
      {{{"input_ids", kOnnxFloat, {"batch", "sequence"}}},
       {{"last_hidden_state", kOnnxFloat, {"batch", "sequence"}}},
       "model input \"input_ids\" is a tensor of float with 2 dimensions, expected an int64 tensor [batch, sequence]"},
      {{{"input_ids", kOnnxInt64, {"batch"}}},
       {{"last_hidden_state", kOnnxInt64, {"batch"}}},
       "model input \"input_ids\" is a tensor of int64 with 1 dimensions, expected an int64 tensor [batch, sequence]"},
      {{ids, {"attention_mask", kOnnxFloat, {"batch", "sequence"}}},
       {{"last_hidden_state", kOnnxInt64, {"batch", "sequence"}}},
       "model input \"attention_mask\" is a tensor of float with 2 dimensions, expected an int64 tensor [batch, "
       "sequence]"},
      {{ids}, {{"last_hidden_state", kOnnxInt64, {"batch", "sequence"}}},
       "model output \"last_hidden_state\" is a tensor of int64 with 2 dimensions, expected a float tensor [batch, "
       "dim] or [batch, sequence, dim]"},
      {{ids, {"position_ids", kOnnxInt64, {"batch", "sequence"}}},
       {{"last_hidden_state", kOnnxInt64, {"batch", "sequence"}}},
       "model input \"position_ids\" is not one of input_ids, attention_mask, token_type_ids"},
      {{{"attention_mask", kOnnxInt64, {"batch", "sequence"}}},
       {{"last_hidden_state", kOnnxInt64, {"batch", "sequence"}}},
       "model has no input_ids input"},
      {{ids, {"token_type_ids", kOnnxInt64, {"batch", "sequence"}}},
       {{"a", kOnnxInt64, {"batch", "sequence"}}, {"b", kOnnxInt64, {"batch", "sequence"}}},
       "model has no usable output (it has: a, b)"},
  };
  test::TempDir dir;
  const auto file = dir / "model.onnx";
  for (const Case& c : cases) {
    test::write_file(file, test::identity_model(c.inputs, c.outputs));
    try {
      OnnxSession::open(file);
      ADD_FAILURE() << c.message << ": no throw";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "load model " + file.string() + ": " + c.message);
    }
  }
}

}  // namespace
}  // namespace quarnel::embed
