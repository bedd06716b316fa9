#include "remote/fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "remote/resolve.hpp"
#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace quarnel::remote {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using util::sha256_hex;

struct Outcome {
  std::optional<fs::path> path;
  std::string error;   // describe() of the thrown Error
  std::string stderr_text;
};

class FetchTest : public ::testing::Test {
 protected:
  test::TempDir cache;
  test::FakeGcs gcs;
  test::ScopedEnv env{{{"XDG_CACHE_HOME", cache.path().string()},
                       {"STORAGE_EMULATOR_HOST", gcs.host()},
                       {"QUARNEL_TEST_RETRY_BASE_MS", "1"}}};
  CloudStorage loc{"b", "dir/kb.db", std::nullopt};

  fs::path dir(const CloudStorage& l) const {
    return cache.path() / "quarnel" / "dbs" / cache_key_hex(l);
  }
  fs::path db() const { return dir(loc) / "quarnel.db"; }
  fs::path sidecar() const { return dir(loc) / "quarnel.db.sha256"; }

  // Publishes `content` with a checksum object in the sha256sum form.
  void publish(const std::string& content) {
    gcs.put("b", "dir/kb.db", content);
    gcs.put("b", "dir/kb.db.sha256", sha256_hex(content) + "  kb.db\n");
  }

  Outcome fetch(const CloudStorage& l) {
    Outcome o;
    testing::internal::CaptureStderr();
    try {
      o.path = fetch_remote_db(l);
    } catch (const Error& e) {
      o.error = describe(e);
    }
    o.stderr_text = testing::internal::GetCapturedStderr();
    return o;
  }
  Outcome fetch() { return fetch(loc); }

  int object_reads() const { return gcs.requests("b", "dir/kb.db"); }

  std::vector<std::string> partial_files() const { return partial_files(loc); }
  std::vector<std::string> partial_files(const CloudStorage& l) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir(l))) {
      std::string name = entry.path().filename().string();
      if (name.find(".partial.") != std::string::npos) names.push_back(name);
    }
    return names;
  }
};

std::string short12(const std::string& content) { return sha256_hex(content).substr(0, 12); }

TEST_F(FetchTest, DownloadsOnceThenServesCacheHitsWithoutReadingTheObject) {
  publish("database v1");
  Outcome first = fetch();
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(*first.path, db());
  EXPECT_EQ(dir(loc).filename(), sha256_hex("_|b|dir/kb.db"));
  EXPECT_EQ(first.stderr_text, "quarnel: fetching gs://b/dir/kb.db -> " + db().string() +
                                   "\nquarnel: downloaded 11 bytes (sha256 " +
                                   short12("database v1") + ")\n");
  EXPECT_EQ(read_file(db()), "database v1");
  EXPECT_EQ(read_file(sidecar()), sha256_hex("database v1") + "  quarnel.db\n");
  EXPECT_EQ(object_reads(), 1);

  Outcome second = fetch();
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(*second.path, db());
  EXPECT_EQ(second.stderr_text,
            "quarnel: cache hit for gs://b/dir/kb.db (sha256 " + short12("database v1") + ")\n");
  EXPECT_EQ(object_reads(), 1);
  EXPECT_EQ(gcs.requests("b", "dir/kb.db.sha256"), 2);
}

TEST_F(FetchTest, ChangedRemoteChecksumDownloadsTheNewVersion) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  publish("database v2, longer");
  Outcome o = fetch();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.stderr_text, "quarnel: remote sha256 changed for gs://b/dir/kb.db; re-fetching\n"
                           "quarnel: fetching gs://b/dir/kb.db -> " + db().string() +
                               "\nquarnel: downloaded 19 bytes (sha256 " +
                               short12("database v2, longer") + ")\n");
  EXPECT_EQ(read_file(db()), "database v2, longer");
  EXPECT_EQ(read_file(sidecar()), sha256_hex("database v2, longer") + "  quarnel.db\n");
}

TEST_F(FetchTest, LocalOneByteChangeIsRepaired) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  write_file(db(), "database v2");
  Outcome o = fetch();
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(o.stderr_text.starts_with(
      "quarnel: remote sha256 changed for gs://b/dir/kb.db; re-fetching\nquarnel: fetching "))
      << o.stderr_text;
  EXPECT_EQ(read_file(db()), "database v1");
  EXPECT_EQ(object_reads(), 2);
}

TEST_F(FetchTest, MissingChecksumWarnsAndDownloadsEveryTime) {
  gcs.put("b", "dir/kb.db", "unverified");
  for (int run = 1; run <= 2; ++run) {
    Outcome o = fetch();
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.stderr_text,
              "quarnel: no remote checksum at gs://b/dir/kb.db.sha256 (read GCS object "
              "projects/_/buckets/b/dir/kb.db.sha256); will always re-fetch\n"
              "quarnel: fetching gs://b/dir/kb.db -> " + db().string() +
                  "\nquarnel: downloaded 10 bytes (sha256 " + short12("unverified") + ")\n");
    EXPECT_EQ(object_reads(), run);
  }
  EXPECT_EQ(read_file(db()), "unverified");
  EXPECT_EQ(read_file(sidecar()), sha256_hex("unverified") + "  quarnel.db\n");
}

TEST_F(FetchTest, ChecksumCutOffMidwayCountsAsMissing) {
  gcs.send_generation(false);  // so the cut read cannot be resumed
  gcs.put("b", "dir/kb.db", "db");
  gcs.put("b", "dir/kb.db.sha256", sha256_hex("db") + "  kb.db\n" + std::string(100'000, '#'));
  gcs.cut_next("b", "dir/kb.db.sha256", 1, 70);
  Outcome o = fetch();
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(o.stderr_text.starts_with(
      "quarnel: no remote checksum at gs://b/dir/kb.db.sha256 (read GCS object chunk); will "
      "always re-fetch\nquarnel: fetching "))
      << o.stderr_text;
}

TEST_F(FetchTest, ObjectCutOffMidwayFailsAndRemovesTheTemporaryFile) {
  gcs.send_generation(false);
  publish(std::string(100'000, 'x'));
  ASSERT_EQ(fetch().error, "");
  gcs.put("b", "dir/kb.db", std::string(100'000, 'y'));
  gcs.put("b", "dir/kb.db.sha256", sha256_hex(std::string(100'000, 'y')));
  gcs.cut_next("b", "dir/kb.db", 1, 50'000);
  Outcome o = fetch();
  EXPECT_TRUE(o.error.starts_with("read GCS object chunk: ")) << o.error;
  EXPECT_TRUE(partial_files().empty());
  EXPECT_EQ(read_file(db()), std::string(100'000, 'x'));
}

TEST_F(FetchTest, MalformedOrBlankChecksumEndsTheFetch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not-a-digest  kb.db\n", "invalid sha256 digest in not-a-digest  kb.db"},
      {"\n  \r\n\t\n", "empty sha256 file"},
      {"", "empty sha256 file"},
      {"\xEF\xBB\xBF" + sha256_hex("db"), "invalid sha256 digest in \xEF\xBB\xBF" + sha256_hex("db")},
      {"caf\xE9", "invalid sha256 digest in caf\uFFFD"},
  };
  gcs.put("b", "dir/kb.db", "db");
  for (const auto& [text, cause] : cases) {
    gcs.put("b", "dir/kb.db.sha256", text);
    Outcome o = fetch();
    EXPECT_EQ(o.error, "parse gs://b/dir/kb.db.sha256: " + cause);
    EXPECT_EQ(o.stderr_text, "");
  }
  EXPECT_EQ(object_reads(), 0);
}

TEST_F(FetchTest, AcceptedChecksumFormsAllGiveACacheHit) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  std::string digest = sha256_hex("database v1");
  std::string upper;
  for (char c : digest) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string text : {upper, digest + "\n", "\r\n" + digest + " *kb.db\r\nmore\n"}) {
    gcs.put("b", "dir/kb.db.sha256", text);
    Outcome o = fetch();
    EXPECT_EQ(o.stderr_text, "quarnel: cache hit for gs://b/dir/kb.db (sha256 " +
                                 digest.substr(0, 12) + ")\n")
        << text;
  }
  EXPECT_EQ(object_reads(), 1);
}

TEST_F(FetchTest, BodyNotMatchingTheChecksumLeavesTheEarlierCopy) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  gcs.put("b", "dir/kb.db", "tampered body");
  gcs.put("b", "dir/kb.db.sha256", sha256_hex("database v2"));
  Outcome o = fetch();
  EXPECT_EQ(o.error, "downloaded sha256 " + sha256_hex("tampered body") +
                         " does not match remote checksum " + sha256_hex("database v2") +
                         " for gs://b/dir/kb.db");
  EXPECT_EQ(read_file(db()), "database v1");
  EXPECT_EQ(read_file(sidecar()), sha256_hex("database v1") + "  quarnel.db\n");
  EXPECT_TRUE(partial_files().empty());
}

TEST_F(FetchTest, CacheHitRewritesAMissingOrWrongSidecarOnly) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  std::string digest = sha256_hex("database v1");
  for (std::string stale : {std::string("garbage\n"), sha256_hex("other") + "  quarnel.db\n"}) {
    write_file(sidecar(), stale);
    ASSERT_EQ(fetch().error, "");
    EXPECT_EQ(read_file(sidecar()), digest + "  quarnel.db\n");
  }
  fs::remove(sidecar());
  ASSERT_EQ(fetch().error, "");
  EXPECT_EQ(read_file(sidecar()), digest + "  quarnel.db\n");
  // A sidecar that already names the digest, in another accepted form, stays.
  write_file(sidecar(), digest);
  ASSERT_EQ(fetch().error, "");
  EXPECT_EQ(read_file(sidecar()), digest);
  EXPECT_EQ(object_reads(), 1);
}

TEST_F(FetchTest, TheTwoLocationFormsUseDifferentEntryDirectories) {
  gcs.put("b", "o.db", "same object");
  CloudStorage short_form{"b", "o.db", std::nullopt};
  CloudStorage resource_form{"b", "o.db", "acme"};
  Outcome a = fetch(short_form);
  Outcome b = fetch(resource_form);
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  EXPECT_EQ(a.path->parent_path(), dir(short_form));
  EXPECT_EQ(b.path->parent_path(), dir(resource_form));
  EXPECT_EQ(dir(resource_form).filename(), sha256_hex("acme|b|o.db"));
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(read_file(*b.path), "same object");
}

TEST_F(FetchTest, NoCredentialsAndNoEmulatorFailsEvenWithAValidCachedCopy) {
  publish("database v1");
  ASSERT_EQ(fetch().error, "");
  env.set("STORAGE_EMULATOR_HOST", std::nullopt);
  Outcome o = fetch();
  EXPECT_TRUE(o.error.starts_with(
      "build Google Cloud Storage client (check Application Default Credentials): no Application "
      "Default Credentials: "))
      << o.error;
  EXPECT_EQ(o.stderr_text, "");
  EXPECT_EQ(gcs.requests("b", "dir/kb.db.sha256"), 1);
}

TEST_F(FetchTest, TransientFailuresAreRetriedAndEachRetryIsAnnounced) {
  publish("database v1");
  gcs.fail_next("b", "dir/kb.db", 2, 503);
  Outcome o = fetch();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.stderr_text,
            "quarnel: fetching gs://b/dir/kb.db -> " + db().string() +
                "\nquarnel: attempt 1 failed: read gs://b/dir/kb.db: HTTP status 503: Backend Error; "
                "retrying in 1ms\nquarnel: attempt 2 failed: read gs://b/dir/kb.db: HTTP status 503: "
                "Backend Error; retrying in 2ms\nquarnel: downloaded 11 bytes (sha256 " +
                short12("database v1") + ")\n");
  EXPECT_EQ(read_file(db()), "database v1");
  EXPECT_EQ(object_reads(), 3);
}

// Damage in flight, with and without a published checksum and with each
// set of hashes the server may give: a wrong copy is read again, and when it
// stays wrong the fetch fails, leaves the earlier copy and its sidecar alone
// and no temporary file behind.
TEST_F(FetchTest, DamagedTransfersAreNeverStored) {
  constexpr int kAlways = 1'000'000;
  using test::FakeGcs;
  struct Case {
    std::string name;
    bool checksum;
    std::function<void(const std::string& object)> damage;
    // When the fetch must succeed: what the retry line says was wrong.
    // Otherwise: the start of the error, then a part of it.
    std::string retry_reason;
    std::string error_start = "";
    std::string error_part = "";
  };
  const std::string v2 = "database v2";
  auto hashes = [&](unsigned crc32c, unsigned md5) {
    return [=, this](const std::string& o) {
      gcs.advertise("b", o, crc32c, md5);
      gcs.corrupt_next("b", o, 1, 3);
    };
  };
  const std::string gave_up = "read GCS object chunk: gave up after ";
  const std::vector<Case> cases = {
      {"corrupted once, both hashes, checksum", true, hashes(FakeGcs::kEverywhere, FakeGcs::kEverywhere),
       "crc32c of the received content is "},
      {"corrupted once, both hashes, no checksum", false, hashes(FakeGcs::kEverywhere, FakeGcs::kEverywhere),
       "crc32c of the received content is "},
      {"corrupted once, crc32c only", true, hashes(FakeGcs::kEverywhere, FakeGcs::kNowhere),
       "crc32c of the received content is "},
      {"corrupted once, md5 only", true, hashes(FakeGcs::kNowhere, FakeGcs::kHeader),
       "md5 of the received content is "},
      {"shortened once, no hashes", true,
       [&](const std::string& o) {
         gcs.advertise("b", o, FakeGcs::kNowhere, FakeGcs::kNowhere);
         gcs.shorten_next("b", o, 1, 4);
       },
       "received 4 of 11 bytes"},
      // Nothing the server gives can show this damage; the published
      // checksum does, and the fetch fails.
      {"corrupted once, no hashes, checksum", true, hashes(FakeGcs::kNowhere, FakeGcs::kNowhere), "",
       "downloaded sha256 ", " does not match remote checksum "},
      {"corrupted always, checksum", true, [&](const std::string& o) { gcs.corrupt_next("b", o, kAlways, 3); }, "",
       gave_up, "crc32c of the received content is "},
      {"corrupted always, no checksum", false,
       [&](const std::string& o) { gcs.corrupt_next("b", o, kAlways, 3); }, "", gave_up,
       "crc32c of the received content is "},
      {"corrupted always, md5 only, no checksum", false,
       [&](const std::string& o) {
         gcs.advertise("b", o, FakeGcs::kNowhere, FakeGcs::kHeader);
         gcs.corrupt_next("b", o, kAlways, 3);
       },
       "", gave_up, "md5 of the received content is "},
      {"wrong hash advertised, no checksum", false,
       [&](const std::string& o) { gcs.advertise_value("b", o, "crc32c", "AAAAAA=="); }, "", gave_up,
       ", the server gave AAAAAA=="},
      {"short always, no checksum", false, [&](const std::string& o) { gcs.shorten_next("b", o, kAlways, 4); }, "",
       gave_up, "received 4 of 11 bytes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    CloudStorage l{"b", fmt::format("case{}.db", i), std::nullopt};
    fs::path cached = dir(l) / "quarnel.db";
    gcs.put("b", l.object, "database v1");
    if (c.checksum) gcs.put("b", l.object + ".sha256", sha256_hex("database v1"));
    ASSERT_EQ(fetch(l).error, "") << c.name;
    gcs.put("b", l.object, v2);
    if (c.checksum) gcs.put("b", l.object + ".sha256", sha256_hex(v2));
    c.damage(l.object);
    Outcome o = fetch(l);
    EXPECT_TRUE(partial_files(l).empty()) << c.name;
    if (!c.retry_reason.empty()) {
      EXPECT_EQ(o.error, "") << c.name;
      EXPECT_EQ(read_file(cached), v2) << c.name;
      EXPECT_EQ(read_file(dir(l) / "quarnel.db.sha256"), sha256_hex(v2) + "  quarnel.db\n") << c.name;
      EXPECT_NE(o.stderr_text.find("attempt 1 failed: read gs://b/" + l.object + ": " + c.retry_reason),
                std::string::npos)
          << c.name << ": " << o.stderr_text;
      continue;
    }
    EXPECT_TRUE(o.error.starts_with(c.error_start)) << c.name << ": " << o.error;
    EXPECT_NE(o.error.find(c.error_part), std::string::npos) << c.name << ": " << o.error;
    EXPECT_EQ(read_file(cached), "database v1") << c.name;
    EXPECT_EQ(read_file(dir(l) / "quarnel.db.sha256"), sha256_hex("database v1") + "  quarnel.db\n") << c.name;
  }
}

TEST_F(FetchTest, AnUnreadableChecksumObjectCountsAsMissing) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"read GCS object chunk", [&] { gcs.corrupt_next("b", "dir/kb.db.sha256", 1'000'000, 0); }},
      {"read GCS object projects/_/buckets/b/dir/kb.db.sha256",
       [&] { gcs.put("b", "dir/kb.db.sha256", sha256_hex("db") + "\n" + std::string(1 << 20, '#')); }},
  };
  gcs.put("b", "dir/kb.db", "db");
  for (const auto& [why, setup] : cases) {
    gcs.put("b", "dir/kb.db.sha256", sha256_hex("db"));
    setup();
    Outcome o = fetch();
    ASSERT_EQ(o.error, "") << why;
    EXPECT_NE(o.stderr_text.find("quarnel: no remote checksum at gs://b/dir/kb.db.sha256 (" + why +
                                 "); will always re-fetch\nquarnel: fetching "),
              std::string::npos)
        << o.stderr_text;
    EXPECT_EQ(read_file(db()), "db");
  }
}

TEST_F(FetchTest, MissingObjectFailsBeforeAnyFileIsCreated) {
  gcs.put("b", "dir/kb.db.sha256", sha256_hex("x"));
  Outcome o = fetch();
  EXPECT_EQ(o.error,
            "read GCS object projects/_/buckets/b/dir/kb.db: HTTP status 404: No such object: "
            "b/dir/kb.db");
  EXPECT_TRUE(partial_files().empty());
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(FetchTest, DbThatIsADirectoryFailsAtTheRename) {
  publish("database v1");
  fs::create_directories(db() / "inside");
  std::uint64_t n = download_counter.load();
  Outcome o = fetch();
  std::string tmp = (dir(loc) / ("quarnel.db.partial." + std::to_string(getpid()) + "." +
                                 std::to_string(n)))
                        .string();
  EXPECT_EQ(o.error, "rename " + tmp + " -> " + db().string() + ": Is a directory");
  EXPECT_TRUE(o.stderr_text.starts_with("quarnel: fetching ")) << o.stderr_text;
  // The temporary file stays after a failed rename.
  EXPECT_EQ(read_file(tmp), "database v1");
}

TEST_F(FetchTest, EachDownloadTakesTheNextCounterValue) {
  gcs.put("b", "dir/kb.db", "x");
  std::uint64_t before = download_counter.load();
  ASSERT_EQ(fetch().error, "");
  ASSERT_EQ(fetch().error, "");
  EXPECT_EQ(download_counter.load(), before + 2);
}

TEST_F(FetchTest, RelativeXdgCacheHomeFallsBackToHome) {
  env.set("XDG_CACHE_HOME", "relative/is/ignored");
  env.set("HOME", cache.path().string() + "/home");
  gcs.put("b", "dir/kb.db", "x");
  Outcome o = fetch();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(*o.path, cache.path() / "home" / ".cache" / "quarnel" / "dbs" / cache_key_hex(loc) /
                         "quarnel.db");
}

TEST_F(FetchTest, CacheDirThatCannotBeCreatedIsNamed) {
  write_file(cache / "quarnel", "a file where the directory should be");
  Outcome o = fetch();
  EXPECT_EQ(o.error, "create cache dir " + dir(loc).string() + ": Not a directory");
}

TEST_F(FetchTest, ResolveDbBlockingFetchesCloudStorageLocations) {
  publish("database v1");
  testing::internal::CaptureStderr();
  fs::path short_path = resolve_db_blocking("  gs://b/dir/kb.db ");
  fs::path same_path = resolve_db_blocking("gs://projects/_/buckets/b/objects/dir/kb.db");
  fs::path own_path = resolve_db("gs://projects/p/buckets/b/objects/dir/kb.db");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_path, db());
  EXPECT_EQ(same_path, db());
  EXPECT_EQ(own_path, dir(CloudStorage{"b", "dir/kb.db", "p"}) / "quarnel.db");
  try {
    resolve_db_blocking("gs://b/missing.db");
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e),
              "read GCS object projects/_/buckets/b/missing.db: HTTP status 404: No such object: "
              "b/missing.db");
  }
}

}  // namespace
}  // namespace quarnel::remote
