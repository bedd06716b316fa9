// The embed, model-status and model-download commands of the built binary,
// against the fake model hub and a temporary home and cache.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/fake_hub.hpp"
#include "support/test_model.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

class ModelCommands : public ::testing::Test {
 protected:
  ModelCommands() : hub_(test_model_dir(), "BAAI/bge-small-en-v1.5") {}

  fs::path cache() const { return tmp_ / "models"; }

  RunResult quarnel(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    RunOptions options;
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"XDG_CACHE_HOME", (tmp_ / "xdg").string()},
                   {"QUARNEL_MODEL_CACHE", cache().string()},
                   {"HF_HOME", std::nullopt},
                   {"HF_ENDPOINT", hub_.endpoint()},
                   {"no_proxy", "127.0.0.1"}};
    for (auto& [name, value] : extra) options.env[name] = value;
    return run_quarnel(args, options);
  }

  TempDir tmp_;
  FakeHub hub_;
};

TEST_F(ModelCommands, EmbedPrintsTheVectorAndTwoCosines) {
  const RunResult r = quarnel({"embed", "a", "dog"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex format(
      "dim=384 query=a dog\n"
      "first8=\\[(-?[0-9]\\.[0-9]{6}, ){7}-?[0-9]\\.[0-9]{6}\\]\n"
      "cosine\\(The dog is running in the park, A canine is running through the park\\) = (-?[0-9]\\.[0-9]{4})\n"
      "cosine\\(The dog is running in the park, I love eating pizza for dinner\\) = (-?[0-9]\\.[0-9]{4})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, format)) << r.out;
  EXPECT_GT(std::stod(m[2]), std::stod(m[3]) + 0.2);
}

TEST_F(ModelCommands, EmbedTrimsTheQueryItPrints) {
  const RunResult r = quarnel({"embed", "  a", "dog \t"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("dim=384 query=a dog\nfirst8=[")) << r.out;
}

TEST_F(ModelCommands, EmbedWithoutWordsFailsBeforeLoadingTheModel) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"embed"}, {"embed", " ", "\t"}}) {
    const RunResult r = quarnel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: usage: quarnel embed <query>\n");
  }
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(hub_.requests(), 0);
}

TEST_F(ModelCommands, EmbedReportsAModelThatCannotBeLoaded) {
  hub_.set_fault("onnx/model.onnx", FakeHub::Fault::kWrongDigest);
  const RunResult r = quarnel({"embed", "a", "dog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: init embedder\n\nCaused by:\n"
                                "    0: load embedding model (BAAI/bge-small-en-v1.5)\n"
                                "    1: download " +
                                hub_.endpoint() + "/BAAI/bge-small-en-v1.5/resolve/main/onnx/model.onnx\n"
                                "    2: SHA-256 mismatch: received "))
      << r.err;
}

TEST_F(ModelCommands, ModelStatusSeesOnlyARegularModelFile) {
  const std::string missing = "model=BAAI/bge-small-en-v1.5 cached=false path=" + cache().string() + "\n";
  RunResult r = quarnel({"model-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, missing);
  EXPECT_FALSE(fs::exists(cache()));

  fs::create_directories(cache());
  EXPECT_EQ(quarnel({"model-status"}).out, missing);

  // A symbolic link named model.onnx does not count, even to the real file.
  fs::create_directories(cache() / "linked");
  fs::create_symlink(test_model_dir() / "onnx" / "model.onnx", cache() / "linked" / "model.onnx");
  EXPECT_EQ(quarnel({"model-status"}).out, missing);

  r = quarnel({"model-download"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "model=BAAI/bge-small-en-v1.5 ready at " + cache().string() + "\n");
  r = quarnel({"model-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "model=BAAI/bge-small-en-v1.5 cached=true path=" + cache().string() + "\n");

  // The cache is complete: no hub is needed any more.
  hub_.stop();
  r = quarnel({"embed", "dog"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ModelCommands, ModelStatusAndDownloadShowTheSameDefaultPath) {
  const std::map<std::string, std::optional<std::string>> unset = {{"QUARNEL_MODEL_CACHE", std::nullopt}};
  const fs::path dir = tmp_ / "xdg" / "quarnel" / "onnx";
  EXPECT_EQ(quarnel({"model-status"}, unset).out,
            "model=BAAI/bge-small-en-v1.5 cached=false path=" + dir.string() + "\n");
  const RunResult r = quarnel({"model-download"}, unset);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "model=BAAI/bge-small-en-v1.5 ready at " + dir.string() + "\n");
  EXPECT_EQ(quarnel({"model-status"}, unset).out,
            "model=BAAI/bge-small-en-v1.5 cached=true path=" + dir.string() + "\n");
}

TEST_F(ModelCommands, ModelDownloadReportsTheLoadErrorUnchanged) {
  hub_.stop();
  const RunResult r = quarnel({"model-download"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: load embedding model (BAAI/bge-small-en-v1.5)\n\nCaused by:\n"
                                "    0: download " +
                                hub_.endpoint() + "/BAAI/bge-small-en-v1.5/resolve/main/config.json\n"))
      << r.err;
}

}  // namespace
}  // namespace quarnel::test
