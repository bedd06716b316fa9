// The readers given a Cloud Storage `--db`, run as the built binary against
// the fake Cloud Storage server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "remote/fetch.hpp"
#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_index.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;

store::Chunk chunk(std::string path, std::string body) {
  store::Chunk c;
  c.source_path = std::move(path);
  c.chunk_index = 0;
  c.text = std::move(body);
  c.metadata = {{"_chunk_id", util::sha256_hex(c.text).substr(0, 16)}, {"_start_line", 1}, {"_end_line", 1}};
  return c;
}

class RemoteDb : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = with_test_model(dir_.path());
    options_.env["STORAGE_EMULATOR_HOST"] = gcs_.host();
    const std::vector<store::Chunk> chunks = {chunk("a.md", "The dog runs in the park."),
                                              chunk("b.md", "Pizza for dinner.")};
    write_test_index(dir_ / "built.db", chunks);
    db_bytes_ = read_file(dir_ / "built.db");
    gcs_.put("docs", "prod/kb.db", db_bytes_);
    gcs_.put("docs", "prod/kb.db.sha256", util::sha256_hex(db_bytes_) + "  kb.db\n");
  }

  RunResult quarnel(std::vector<std::string> args) { return run_quarnel(args, options_); }

  fs::path cached(std::optional<std::string> project = std::nullopt) const {
    return dir_ / "xdg" / "quarnel" / "dbs" /
           remote::cache_key_hex(remote::CloudStorage{"docs", "prod/kb.db", project}) / "quarnel.db";
  }

  std::string fetched_lines(const fs::path& db) const {
    return fmt::format("quarnel: fetching gs://docs/prod/kb.db -> {}\nquarnel: downloaded {} bytes (sha256 {})\n",
                       db.string(), db_bytes_.size(), util::sha256_hex(db_bytes_).substr(0, 12));
  }

  TempDir dir_;
  FakeGcs gcs_;
  RunOptions options_;
  std::string db_bytes_;
};

TEST_F(RemoteDb, StatusJsonNamesTheCachedCopyAndTheSecondRunIsACacheHit) {
  const RunResult first = quarnel({"status", "--json", "--db", "gs://docs/prod/kb.db"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, fetched_lines(cached()));
  auto json = nlohmann::json::parse(first.out);
  EXPECT_EQ(json["path"], cached().string());
  EXPECT_EQ(json["chunks"], 2);
  EXPECT_EQ(read_file(cached()), db_bytes_);

  const RunResult second = quarnel({"status", "--json", "--db", " gs://projects/_/buckets/docs/objects/prod/kb.db "});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, fmt::format("quarnel: cache hit for gs://docs/prod/kb.db (sha256 {})\n",
                                    util::sha256_hex(db_bytes_).substr(0, 12)));
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(gcs_.requests("docs", "prod/kb.db"), 1);

  // The resource form with a project has an entry directory of its own.
  const RunResult other = quarnel({"status", "--db", "gs://projects/acme/buckets/docs/objects/prod/kb.db"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err, fetched_lines(cached("acme")));
  EXPECT_EQ(gcs_.requests("docs", "prod/kb.db"), 2);
}

TEST_F(RemoteDb, ServeBannerNamesTheCachedCopy) {
  options_.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n";
  const RunResult r = quarnel({"serve", "--db", "gs://docs/prod/kb.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\":1"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with(fetched_lines(cached()) +
                                fmt::format("quarnel: serving MCP stdio (2 chunks from {}, hybrid search, "
                                            "BAAI/bge-small-en-v1.5)\n",
                                            cached().string())))
      << r.err;
}

TEST_F(RemoteDb, SearchWorksOnTheDownloadedCopy) {
  const RunResult r = quarnel({"search", "--db", "gs://docs/prod/kb.db", "dog park"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("a.md#0"), std::string::npos) << r.out;
}

TEST_F(RemoteDb, VerificationFailureEndsTheCommandAndKeepsTheEarlierCopy) {
  ASSERT_EQ(quarnel({"status", "--db", "gs://docs/prod/kb.db"}).status, 0);
  gcs_.put("docs", "prod/kb.db", "not the published database");
  gcs_.put("docs", "prod/kb.db.sha256", util::sha256_hex("something else"));
  const RunResult r = quarnel({"validate", "--db", "gs://docs/prod/kb.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: downloaded sha256 {} does not match remote checksum {} for "
                                          "gs://docs/prod/kb.db\n",
                                          util::sha256_hex("not the published database"),
                                          util::sha256_hex("something else"))))
      << r.err;
  EXPECT_EQ(read_file(cached()), db_bytes_);
}

TEST_F(RemoteDb, WithoutCredentialsOrEmulatorTheCachedCopyIsNotUsed) {
  ASSERT_EQ(quarnel({"status", "--db", "gs://docs/prod/kb.db"}).status, 0);
  options_.env["STORAGE_EMULATOR_HOST"] = std::nullopt;
  const RunResult r = quarnel({"status", "--db", "gs://docs/prod/kb.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: build Google Cloud Storage client (check Application Default "
                                "Credentials)\n\nCaused by:\n    0: no Application Default Credentials: "))
      << r.err;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The retry notices at the front of `lines`, which are removed: each says
// which attempt at `object` failed and the wait, doubling to the cap.
int take_retry_notices(std::vector<std::string>& lines, const std::string& object) {
  int n = 0;
  long delay = 1;
  const std::string start = "quarnel: attempt ";
  const std::string what = " failed: read gs://docs/" + object + ": ";
  while (!lines.empty() && lines.front().starts_with(start)) {
    ++n;
    const std::string& line = lines.front();
    EXPECT_TRUE(line.starts_with(start + std::to_string(n) + what)) << line;
    EXPECT_NE(line.find("Couldn't connect to server"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(fmt::format("; retrying in {}ms", delay))) << line;
    delay = std::min(delay * 2, 60L);
    lines.erase(lines.begin());
  }
  return n;
}

// Retry waits scaled down to milliseconds: 1 ms doubling to 60 ms within 600 ms.
TEST_F(RemoteDb, DeadEndpointAnnouncesEachRetryThenFailsWithTheDownloadError) {
  options_.env["STORAGE_EMULATOR_HOST"] = kClosedMetadataHost;
  options_.env["QUARNEL_TEST_RETRY_BASE_MS"] = "1";
  options_.input = "";
  for (std::string command : {"status", "serve"}) {
    const RunResult r = quarnel({command, "--db", "gs://docs/prod/kb.db"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    std::vector<std::string> lines = lines_of(r.err);
    EXPECT_GT(take_retry_notices(lines, "prod/kb.db.sha256"), 5) << command << "\n" << r.err;
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0],
              "quarnel: no remote checksum at gs://docs/prod/kb.db.sha256 (read GCS object "
              "projects/_/buckets/docs/prod/kb.db.sha256); will always re-fetch");
    EXPECT_EQ(lines[1], "quarnel: fetching gs://docs/prod/kb.db -> " + cached().string());
    lines.erase(lines.begin(), lines.begin() + 2);
    int attempts = take_retry_notices(lines, "prod/kb.db") + 1;
    EXPECT_GT(attempts, 5) << command;
    ASSERT_EQ(lines.size(), 5u) << r.err;
    EXPECT_EQ(lines[0], "Error: read GCS object projects/_/buckets/docs/prod/kb.db");
    EXPECT_EQ(lines[3], fmt::format("    0: gave up after {} attempts", attempts));
    EXPECT_TRUE(lines[4].starts_with("    1: Failed to connect to 127.0.0.1 port 1")) << lines[4];
  }
  EXPECT_FALSE(fs::exists(cached()));
}

TEST_F(RemoteDb, ACopyCorruptedInFlightIsNotUsedEvenWithoutAChecksumObject) {
  options_.env["QUARNEL_TEST_RETRY_BASE_MS"] = "1";
  gcs_.remove("docs", "prod/kb.db.sha256");
  gcs_.corrupt_next("docs", "prod/kb.db", 1'000'000, 100);
  const RunResult r = quarnel({"status", "--db", "gs://docs/prod/kb.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: read GCS object chunk\n\nCaused by:\n    0: gave up after "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("    1: crc32c of the received content is "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(cached()));
  for (const auto& entry : fs::directory_iterator(cached().parent_path())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }

  // Once the transfer is sound again the copy is fetched and used.
  gcs_.corrupt_next("docs", "prod/kb.db", 0, 0);
  const RunResult ok = quarnel({"status", "--db", "gs://docs/prod/kb.db"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(read_file(cached()), db_bytes_);
}

}  // namespace
}  // namespace quarnel::test
