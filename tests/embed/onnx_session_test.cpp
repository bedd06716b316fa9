#include "embed/onnx_session.hpp"

#include <gtest/gtest.h>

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
  for (const auto& file : {dir / "missing.onnx", dir / "model.onnx"}) {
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

}  // namespace
}  // namespace quarnel::embed
