// Status and progress lines on stderr are for the operator: when stderr
// cannot be written (a full device, a pipe whose reader is gone) the work
// they report still gets done.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/compat.hpp"
#include "store/corpus.hpp"
#include "store/rows.hpp"
#include "support/fake_gcs.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {
namespace {

enum class Stderr { kFull, kReaderGone };

class LostStatusLines : public ::testing::TestWithParam<Stderr> {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    options_.env["STORAGE_EMULATOR_HOST"] = gcs_.host();
    options_.timeout = std::chrono::seconds(60);
    write_file(dir_ / "docs/a.md", "# Alpha\nApples and pears.\n");
    write_file(dir_ / "docs/b.md", "# Beta\nBananas.\n\n## Ripe\nYellow ones.\n");
  }

  // Runs the binary with stderr made unwritable the way the parameter says.
  RunResult quarnel(const std::vector<std::string>& args, std::string input = "") {
    RunOptions options = options_;
    options.input = std::move(input);
    if (GetParam() == Stderr::kReaderGone) {
      options.stderr_closed = true;
      return run_quarnel(args, options);
    }
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" 2>/dev/full", QUARNEL_BINARY};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run("/bin/sh", sh_args, options);
  }

  TempDir dir_;
  FakeGcs gcs_;
  RunOptions options_;
};

TEST_P(LostStatusLines, IndexStillWritesTheWholeIndex) {
  // --batch 1 makes one progress line per chunk.
  const RunResult r = quarnel({"index", "--input", "docs", "--db", "q.db", "--batch", "1", "--instructions", "hi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n"
            "wrote 3 chunks across 2 files (a.md, b.md) [BAAI/bge-small-en-v1.5/384d]\n");
  store::Connection db = store::open_read_only(dir_ / "q.db");
  store::load_corpus(db);
  EXPECT_EQ(store::summary_line(db), "3 chunks across 2 files (a.md, b.md) [BAAI/bge-small-en-v1.5/384d]");
}

TEST_P(LostStatusLines, ServeStillAnswersAfterItsBanner) {
  const std::vector<store::Chunk> chunks = {make_chunk("a.md", 0, {}, "text", "id")};
  write_test_index(dir_ / "kb.db", chunks);
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  const RunResult r = quarnel({"serve", "--db", "kb.db"}, init);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"("id":1,"jsonrpc":"2.0","result":)"), std::string::npos) << r.out;
}

TEST_P(LostStatusLines, ARemoteFetchStillDeliversTheDatabase) {
  const std::vector<store::Chunk> chunks = {make_chunk("a.md", 0, {}, "text", "id")};
  write_test_index(dir_ / "built.db", chunks);
  const std::string bytes = read_file(dir_ / "built.db");
  gcs_.put("docs", "kb.db", bytes);
  gcs_.put("docs", "kb.db.sha256", util::sha256_hex(bytes) + "\n");
  for (int run = 0; run < 2; ++run) {  // the download, then the cache hit
    const RunResult r = quarnel({"status", "--db", "gs://docs/kb.db"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 chunks across 1 files (a.md) [BAAI/bge-small-en-v1.5/384d]\n");
  }
}

TEST(LostOutput, IndexPipedIntoHeadStillWritesTheWholeIndex) {
  TempDir dir;
  RunOptions options = with_test_model(dir.path());
  options.timeout = std::chrono::seconds(60);
  write_file(dir / "docs/a.md", "# Alpha\nApples and pears.\n");
  write_file(dir / "docs/b.md", "# Beta\nBananas.\n\n## Ripe\nYellow ones.\n");
  // Every line after the first, on either stream, meets a closed pipe.
  const RunResult r = run("/bin/sh",
                          {"-c", "\"$0\" index --input docs --db q.db --batch 1 2>&1 | head -1", QUARNEL_BINARY},
                          options);
  EXPECT_EQ(r.out, "indexing 2 files from docs -> q.db (BAAI/bge-small-en-v1.5)\n");
  store::Connection db = store::open_read_only(dir / "q.db");
  EXPECT_EQ(store::load_corpus(db).chunks.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stderr, LostStatusLines, ::testing::Values(Stderr::kFull, Stderr::kReaderGone),
                         [](const auto& info) { return info.param == Stderr::kFull ? "Full" : "ReaderGone"; });

}  // namespace
}  // namespace quarnel::test
