// load_embedder against the fake model hub: the cache fills, is reused
// without the hub, and a failed download leaves nothing that counts as cached.
#include <gtest/gtest.h>

#include "embed/catalogue.hpp"
#include "embed/embedder.hpp"
#include "embed/model_cache.hpp"
#include "support/fake_hub.hpp"
#include "support/test_model.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::embed {
namespace {

namespace fs = std::filesystem;
using Fault = test::FakeHub::Fault;

// Every file below `dir`, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kAllFiles = {"config.json", "onnx/model.onnx", "special_tokens_map.json",
                                            "tokenizer.json", "tokenizer_config.json"};

class HubDownload : public ::testing::Test {
 protected:
  HubDownload()
      : hub_(test::test_model_dir(), std::string(kModelId)),
        env_({{"QUARNEL_MODEL_CACHE", (tmp_ / "cache").string()}, {"HF_ENDPOINT", hub_.endpoint() + "/"},
              {"no_proxy", std::string("127.0.0.1")}}) {}

  fs::path files_dir() const { return model_files_dir(tmp_ / "cache", bge_small_en_v15()); }

  test::TempDir tmp_;
  test::FakeHub hub_;
  test::ScopedEnv env_;
};

TEST_F(HubDownload, FillsAnEmptyCacheThenLoadsWithoutTheHub) {
  load_embedder();
  EXPECT_EQ(files_below(files_dir()), kAllFiles);
  for (const std::string& f : kAllFiles) {
    EXPECT_EQ(test::read_file(files_dir() / f), test::read_file(test::test_model_dir() / f)) << f;
  }
  EXPECT_EQ(hub_.requests(), 6);  // five files and the model's redirect
  hub_.stop();
  EmbedderPtr again = load_embedder();
  EXPECT_EQ(embed_query(*again, "a dog").size(), kDim);
}

TEST_F(HubDownload, FetchesOnlyTheMissingFiles) {
  load_embedder();
  fs::remove(files_dir() / "tokenizer.json");
  const int before = hub_.requests();
  load_embedder();
  EXPECT_EQ(hub_.requests(), before + 1);
  EXPECT_EQ(files_below(files_dir()), kAllFiles);
}

TEST_F(HubDownload, AFailedDownloadLeavesNothingCachedAndNamesItsCause) {
  struct Case {
    const char* file;
    Fault fault;
    const char* cause;  // start of the innermost cause
  };
  const Case cases[] = {
      {"onnx/model.onnx", Fault::kError, "HTTP status 500"},
      {"onnx/model.onnx", Fault::kTruncate, "transfer closed with"},
      {"onnx/model.onnx", Fault::kWrongDigest, "SHA-256 mismatch: received "},
      {"tokenizer.json", Fault::kError, "HTTP status 500"},
      {"tokenizer.json", Fault::kTruncate, "transfer closed with"},
      {"tokenizer.json", Fault::kWrongDigest, "SHA-256 mismatch: received "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    fs::remove_all(tmp_ / "cache");
    hub_.set_fault(c.file, c.fault);
    try {
      load_embedder();
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "load embedding model (BAAI/bge-small-en-v1.5)");
      ASSERT_EQ(e.causes().size(), 2u) << describe(e);
      EXPECT_EQ(e.causes()[0], "download " + hub_.endpoint() + "/BAAI/bge-small-en-v1.5/resolve/main/" + c.file);
      EXPECT_TRUE(e.causes()[1].starts_with(c.cause)) << e.causes()[1];
    }
    // Neither the file nor a temporary file of it is left.
    for (const std::string& f : files_below(files_dir())) {
      EXPECT_TRUE(f != c.file && f.find(".partial.") == std::string::npos) << f;
    }
    hub_.set_fault(c.file, Fault::kNone);
    load_embedder();
    EXPECT_EQ(files_below(files_dir()), kAllFiles);
  }
}

TEST_F(HubDownload, FailsWithoutAHubOnAnEmptyCache) {
  hub_.stop();
  try {
    load_embedder();
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "load embedding model (BAAI/bge-small-en-v1.5)");
    ASSERT_EQ(e.causes().size(), 2u) << describe(e);
    EXPECT_TRUE(e.causes()[0].starts_with("download " + hub_.endpoint() + "/BAAI/")) << e.causes()[0];
  }
  for (const std::string& f : files_below(files_dir())) EXPECT_EQ(f.find(".partial."), std::string::npos) << f;
}

TEST(HubEndpoint, DefaultsToThePublicHub) {
  {
    test::ScopedEnv env({{"HF_ENDPOINT", std::optional<std::string>()}});
    EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
  }
  test::ScopedEnv env({{"HF_ENDPOINT", std::string("http://mirror.example//")}});
  EXPECT_EQ(hub_endpoint(), "http://mirror.example");
}

}  // namespace
}  // namespace quarnel::embed
