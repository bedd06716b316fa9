#include "embed/embedder.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>

#include "embed/embedder_state.hpp"
#include "support/test_model.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::embed {
namespace {

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

float norm(const std::vector<float>& v) { return std::sqrt(dot(v, v)); }

TEST(ModelCacheDir, FollowsTheVariablesInOrder) {
  const std::string invalid = "/tmp/bad\xff";
  struct Case {
    std::optional<std::string> model_cache, hf_home, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/m", "/h", "/x", "/home/u", "/m"},
      {"", "/h", "/x", "/home/u", ""},  // set means set, even when empty
      {invalid, "/h", "/x", "/home/u", "/h"},
      {std::nullopt, "/h", "/x", "/home/u", "/h"},
      {std::nullopt, "rel/h", "/x", "/home/u", "rel/h"},
      {std::nullopt, invalid, "/x", "/home/u", "/x/quarnel/onnx"},
      {std::nullopt, std::nullopt, "/x", "/home/u", "/x/quarnel/onnx"},
      {std::nullopt, std::nullopt, "relative", "/home/u", "/home/u/.cache/quarnel/onnx"},
      {std::nullopt, std::nullopt, "", "/home/u", "/home/u/.cache/quarnel/onnx"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.cache/quarnel/onnx"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env(
        {{"QUARNEL_MODEL_CACHE", c.model_cache}, {"HF_HOME", c.hf_home}, {"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(model_cache_dir(), c.expected);
  }
}

TEST(ModelCacheDir, FallsBackToTheUserDatabaseHome) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  test::ScopedEnv env({{"QUARNEL_MODEL_CACHE", std::nullopt},
                       {"HF_HOME", std::nullopt},
                       {"XDG_CACHE_HOME", std::nullopt},
                       {"HOME", std::nullopt}});
  EXPECT_EQ(model_cache_dir(), std::filesystem::path(entry->pw_dir) / ".cache" / "quarnel" / "onnx");
}

TEST(LoadEmbedder, ReportsACacheDirThatCannotBeCreated) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  for (const auto& dir : {tmp / "file", tmp / "file" / "sub"}) {
    test::ScopedEnv env({{"QUARNEL_MODEL_CACHE", dir.string()}});
    try {
      load_embedder();
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "create model cache dir " + dir.string());
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_FALSE(e.causes()[0].empty());
    }
  }
}

class LoadedEmbedder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new test::TempDir();
    test::install_test_model(cache_->path());
    test::ScopedEnv env({{"QUARNEL_MODEL_CACHE", cache_->path().string()}, {"HF_ENDPOINT", "http://127.0.0.1:9"}});
    embedder_ = load_embedder().release();
  }
  static void TearDownTestSuite() {
    EmbedderDeleter()(embedder_);
    delete cache_;
  }
  static Embedder& embedder() { return *embedder_; }

  static inline test::TempDir* cache_ = nullptr;
  static inline Embedder* embedder_ = nullptr;
};

TEST_F(LoadedEmbedder, GivesUnitVectorsOfTheModelDimension) {
  const std::vector<std::string> texts = {"The dog is running in the park", "a", "Café 中文!"};
  const auto vectors = embed_passages(embedder(), texts);
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), kDim);
    EXPECT_NEAR(norm(v), 1.0f, 1e-5f);
  }
}

TEST_F(LoadedEmbedder, AnEmptyListGivesNoVectors) {
  EXPECT_TRUE(embed_passages(embedder(), std::vector<std::string>{}).empty());
}

TEST_F(LoadedEmbedder, AnAllZeroVectorStaysZero) {
  // Only [CLS], [UNK] and [SEP], whose vectors are zero in the test model.
  const auto vectors = embed_passages(embedder(), std::vector<std::string>{"한국어"});
  ASSERT_EQ(vectors.size(), 1u);
  ASSERT_EQ(vectors[0].size(), kDim);
  for (float x : vectors[0]) ASSERT_EQ(x, 0.0f);
}

TEST_F(LoadedEmbedder, TextsSharingWordsAreCloserThanUnrelatedOnes) {
  const std::vector<std::string> texts = {"The dog is running in the park", "A canine is running through the park",
                                          "I love eating pizza for dinner"};
  const auto v = embed_passages(embedder(), texts);
  EXPECT_GT(dot(v[0], v[1]), dot(v[0], v[2]) + 0.2f);
}

TEST_F(LoadedEmbedder, AVectorDoesNotDependOnItsBatchOrItsGroup) {
  // 300 texts take two inference calls (256 + 44) with different padding.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(i % 7 == 0 ? "the dog is running in the park with a long list of words to pad others"
                               : "cat " + std::to_string(i));
  }
  const auto together = embed_passages(embedder(), texts);
  ASSERT_EQ(together.size(), texts.size());
  for (int i : {0, 1, 255, 256, 299}) {
    const auto alone = embed_passages(embedder(), std::span<const std::string>(&texts[i], 1));
    for (std::size_t k = 0; k < kDim; ++k) ASSERT_NEAR(together[i][k], alone[0][k], 1e-6f) << "text " << i;
  }
}

TEST_F(LoadedEmbedder, MixedLengthsComeBackInInputOrderAsIfEmbeddedAlone) {
  // Lengths from one word to past the 512-token limit, in no order, with
  // repeats, so that the call sorts them into several padded runs.
  const std::string words = "the dog is running in the park with a ball ";
  const int repeats[] = {3, 0, 60, 1, 7, 0, 25, 2, 60, 12, 1, 40, 5, 3, 90, 0, 18};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(repeats); ++i) {
    std::string text = "cat " + std::to_string(i) + " ";
    for (int r = 0; r < repeats[i]; ++r) text += words;
    texts.push_back(text);
  }
  for (const std::size_t budget : {std::size_t{1}, std::size_t{64}, kRunTokenBudget, std::size_t{1} << 20}) {
    embedder().run_token_budget = budget;
    const EmbedStats before = embedder().stats;
    const auto together = embed_passages(embedder(), texts);
    const EmbedStats used{embedder().stats.runs - before.runs, embedder().stats.tokens - before.tokens,
                          embedder().stats.padded_tokens - before.padded_tokens};
    if (budget == 1) {
      EXPECT_EQ(used.runs, texts.size());
      EXPECT_EQ(used.padded_tokens, used.tokens);
    } else {
      EXPECT_LT(used.runs, texts.size()) << "budget " << budget;
      EXPECT_GT(used.padded_tokens, used.tokens) << "budget " << budget;
    }
    ASSERT_EQ(together.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto alone = embed_passages(embedder(), std::span<const std::string>(&texts[i], 1));
      ASSERT_EQ(together[i].size(), kDim);
      for (std::size_t k = 0; k < kDim; ++k) {
        ASSERT_NEAR(together[i][k], alone[0][k], 1e-6f) << "text " << i << ", budget " << budget;
      }
    }
  }
  embedder().run_token_budget = kRunTokenBudget;
}

TEST_F(LoadedEmbedder, AQueryIsEmbeddedWithItsPrefix) {
  for (std::string query : {"a dog", ""}) {
    const std::vector<float> q = embed_query(embedder(), query);
    const std::vector<std::string> text = {std::string(kQueryPrefix) + query};
    const auto p = embed_passages(embedder(), text);
    ASSERT_EQ(q.size(), kDim);
    for (std::size_t k = 0; k < kDim; ++k) ASSERT_FLOAT_EQ(q[k], p[0][k]);
  }
  const std::vector<std::string> bare = {"a dog"};
  EXPECT_LT(dot(embed_query(embedder(), "a dog"), embed_passages(embedder(), bare)[0]), 0.99f);
}

TEST(Embedder, WrapsAFailedRunAndStaysUsable) {
  // A catalogue entry that expects another dimension makes every run fail.
  ModelInfo wrong = bge_small_en_v15();
  wrong.dim = 10;
  EmbedderPtr e = open_embedder(test::test_model_dir(), wrong);
  const std::vector<std::string> texts = {"a dog"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      embed_passages(*e, texts);
      ADD_FAILURE() << "no throw";
    } catch (const Error& err) {
      EXPECT_EQ(describe(err), "embed batch: output last_hidden_state has 384 values per token, expected 10");
    }
    try {
      embed_query(*e, "a dog");
      ADD_FAILURE() << "no throw";
    } catch (const Error& err) {
      EXPECT_EQ(describe(err), "embed: output last_hidden_state has 384 values per token, expected 10");
    }
  }
}

}  // namespace
}  // namespace quarnel::embed
