/*
 * Tests StorageClient::read_object against a FakeGcs server, and tests how default_client_config
 * reads STORAGE_EMULATOR_HOST. Each test builds a client from fast_config and reads through an
 * ObjectSink whose on_open, on_chunk and on_discard callbacks collect what arrives; the read and
 * read_restartable helpers wrap this. A failure comes back as an optional ReadError carrying a
 * stage (request or chunk) and an error checked through describe. Exceptions thrown by the sink
 * propagate instead. The fake's per-object counters (requests, metadata_requests, last_range,
 * last_generation) let tests check how many attempts were made and what each one asked for.
 */
#include "remote/gcs_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"

namespace quarnel::remote {
namespace {

using test::FakeGcs;

// Points the client at the fake without credentials. The millisecond delays and the 500 ms total
// make a failure that never stops end within half a second. EachRetryIsAnnouncedWithItsWait shows
// the resulting waits as 1ms, then 2ms.
ClientConfig fast_config(const FakeGcs& gcs) {
  ClientConfig config;
  config.endpoint = gcs.endpoint();
  config.anonymous = true;
  config.retry.initial_delay = std::chrono::milliseconds(1);
  config.retry.max_delay = std::chrono::milliseconds(4);
  config.retry.total = std::chrono::milliseconds(500);
  return config;
}

// What one read delivered: the concatenated chunks, how many times on_open fired, and the
// ReadError if read_object returned one. Successful reads are expected to show exactly one
// on_open; reads where no attempt got through show zero.
struct Read {
  std::string content;
  int opened = 0;
  std::optional<ReadError> failure;
};

// Reads with a sink that has no on_discard, so the client cannot throw away a damaged copy and
// read it again. The check in on_chunk turns any chunk that arrives before on_open into a test
// failure.
Read read(StorageClient& client, const std::string& bucket, const std::string& object) {
  Read r;
  ObjectSink sink;
  sink.on_open = [&] { ++r.opened; };
  sink.on_chunk = [&](std::string_view chunk) {
    EXPECT_EQ(r.opened, 1) << "a chunk before on_open";
    r.content.append(chunk);
  };
  // The bucket is passed as a resource name with project _. RejectsAMalformedBucketResourceName
  // shows that a named project is refused here.
  r.failure = client.read_object("projects/_/buckets/" + bucket, object, sink);
  return r;
}

TEST(DefaultClientConfig, EmulatorHostMeansThatEndpointWithoutCredentials) {
  test::ScopedEnv env;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "https://storage.googleapis.com"},
      {"", "https://storage.googleapis.com"},
      {"127.0.0.1:9023", "http://127.0.0.1:9023"},
      {"http://localhost:9023/", "http://localhost:9023"},
      {"https://emulator.test", "https://emulator.test"},
  };
  for (const auto& [value, endpoint] : cases) {
    env.set("STORAGE_EMULATOR_HOST", value);
    ClientConfig config = default_client_config();
    EXPECT_EQ(config.endpoint, endpoint);
    // anonymous is expected exactly when the value is set and non-empty, so an empty string
    // behaves like an unset variable.
    EXPECT_EQ(config.anonymous, value.has_value() && !value->empty());
  }
}

// Names with slashes, spaces, query and fragment characters, a percent sign, non-ASCII text and
// dot segments must round-trip unchanged through the same client.
TEST(StorageClient, ReadsObjectsWhoseNamesNeedEscaping) {
  FakeGcs gcs;
  StorageClient client(fast_config(gcs));
  for (std::string name : {"a/b/c.db", "sp ace?x=1#frag", "100%/caf\u00e9+plus", "..", "./x"}) {
    gcs.put("bkt", name, "content of " + name);
    Read r = read(client, "bkt", name);
    EXPECT_FALSE(r.failure) << name << ": " << describe(r.failure->error);
    EXPECT_EQ(r.content, "content of " + name);
  }
}

// The fake fills the object from generated_bytes, so the expected content is rebuilt from offset 0
// with the same generator. Comparing with == inside EXPECT_TRUE keeps gtest from printing
// megabytes when the strings differ.
TEST(StorageClient, StreamsALargeObjectInOrder) {
  FakeGcs gcs;
  gcs.put_generated("b", "big", 5'000'003);
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "big");
  ASSERT_FALSE(r.failure);
  ASSERT_EQ(r.content.size(), 5'000'003u);
  std::string expected(r.content.size(), '\0');
  test::generated_bytes(0, expected.size(), expected.data());
  EXPECT_TRUE(r.content == expected);
}

// A zero-byte object still gets one on_open and no failure, even though no chunk ever arrives.
TEST(StorageClient, EmptyObjectStillOpens) {
  FakeGcs gcs;
  gcs.put("b", "empty", "");
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "empty");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.opened, 1);
  EXPECT_EQ(r.content, "");
}

// Each listed status is retried. Two failed answers, then success, give three requests but a
// single on_open, so failed attempts never open the sink.
TEST(StorageClient, RetriesTransientStatusesThenSucceeds) {
  for (int status : {503, 500, 429, 408}) {
    FakeGcs gcs;
    gcs.put("b", "o", "hello");
    gcs.fail_next("b", "o", 2, status);
    StorageClient client(fast_config(gcs));
    Read r = read(client, "b", "o");
    EXPECT_FALSE(r.failure) << status;
    EXPECT_EQ(r.content, "hello");
    EXPECT_EQ(r.opened, 1);
    EXPECT_EQ(gcs.requests("b", "o"), 3) << status;
  }
}

// A 404 is final. The object's metadata is fetched once and no content request follows, which
// shows the lookup happens before any download starts.
TEST(StorageClient, DoesNotRetryAMissingObject) {
  FakeGcs gcs;
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "dir/x");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, ReadStage::kRequest);
  EXPECT_EQ(describe(r.failure->error), "HTTP status 404: No such object: b/dir/x");
  EXPECT_EQ(gcs.metadata_requests("b", "dir/x"), 1);
  EXPECT_EQ(gcs.requests("b", "dir/x"), 0);
}

// The fake fails for far longer than the 30 ms total, so the client must stop on its own. The
// attempt count in the message must equal what the fake counted, and the last error is appended
// after it.
TEST(StorageClient, GivesUpWithinTheTotalTime) {
  FakeGcs gcs;
  gcs.put("b", "o", "x");
  gcs.fail_next("b", "o", 1'000'000, 503);
  ClientConfig config = fast_config(gcs);
  config.retry.total = std::chrono::milliseconds(30);
  StorageClient client(config);
  Read r = read(client, "b", "o");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, ReadStage::kRequest);
  EXPECT_EQ(r.opened, 0);
  int n = gcs.requests("b", "o");
  EXPECT_GT(n, 2);
  EXPECT_EQ(describe(r.failure->error),
            "gave up after " + std::to_string(n) + " attempts: HTTP status 503: Backend Error");
}

// A closed port gives connection errors rather than HTTP statuses. These are retried too, and the
// read ends in the same gave-up message at the request stage.
TEST(StorageClient, UnreachableEndpointIsARequestFailure) {
  ClientConfig config;
  config.endpoint = test::kClosedMetadataHost;  // a closed port on 127.0.0.1
  config.endpoint = "http://" + config.endpoint;
  config.anonymous = true;
  config.retry.initial_delay = config.retry.max_delay = std::chrono::milliseconds(1);
  config.retry.total = std::chrono::milliseconds(10);
  StorageClient client(config);
  Read r = read(client, "b", "o");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, ReadStage::kRequest);
  EXPECT_NE(describe(r.failure->error).find("gave up after"), std::string::npos);
}

// The fake cuts the first transfer after 300'000 bytes. The second request asks for bytes=300000-
// and is pinned to a generation. The sink sees one on_open and the whole content in order.
TEST(StorageClient, ResumesACutTransferFromTheSameGeneration) {
  FakeGcs gcs;
  gcs.put_generated("b", "o", 1'000'000);
  gcs.cut_next("b", "o", 1, 300'000);
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "o");
  ASSERT_FALSE(r.failure) << describe(r.failure->error);
  EXPECT_EQ(r.opened, 1);
  EXPECT_EQ(gcs.requests("b", "o"), 2);
  EXPECT_EQ(gcs.last_range("b", "o"), "bytes=300000-");
  EXPECT_NE(gcs.last_generation("b", "o"), "");
  std::string expected(1'000'000, '\0');
  test::generated_bytes(0, expected.size(), expected.data());
  EXPECT_TRUE(r.content == expected);
}

// The object is replaced during the first chunk. The resumed request, still pinned to the first
// generation, then gets a 4xx status. This shows up as a chunk-stage failure, and only the 300'000
// bytes of the first generation ever reach the sink.
TEST(StorageClient, ACutTransferOfAReplacedObjectFailsAsAChunkError) {
  FakeGcs gcs;
  gcs.put_generated("b", "o", 1'000'000);
  gcs.cut_next("b", "o", 1, 300'000);
  StorageClient client(fast_config(gcs));
  ObjectSink sink;
  bool replaced = false;
  std::uint64_t received = 0;
  sink.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    // Only the first chunk replaces the object; the replaced flag stops later chunks from storing
    // it again.
    if (!replaced) gcs.put("b", "o", "a new generation");
    replaced = true;
  };
  auto failure = client.read_object("projects/_/buckets/b", "o", sink);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, ReadStage::kChunk);
  // The second request asked for the first generation only; nothing of the
  // new one was delivered.
  EXPECT_EQ(gcs.requests("b", "o"), 2);
  EXPECT_NE(gcs.last_generation("b", "o"), "");
  EXPECT_EQ(received, 300'000u);
  EXPECT_TRUE(describe(failure->error).starts_with("HTTP status 4")) << describe(failure->error);
}

// An exception from on_chunk leaves read_object with its message and nesting intact. It is not
// retried, so the fake sees one request.
TEST(StorageClient, SinkErrorsPassThroughUnchanged) {
  FakeGcs gcs;
  gcs.put("b", "o", "data");
  StorageClient client(fast_config(gcs));
  ObjectSink sink;
  sink.on_chunk = [](std::string_view) { throw Error("write /x", Error("No space left on device")); };
  try {
    client.read_object("projects/_/buckets/b", "o", sink);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "write /x: No space left on device");
  }
  EXPECT_EQ(gcs.requests("b", "o"), 1);
}

// The content of "b/o" in the damage tests, and its base64 crc32c and MD5.
const std::string kContent = "hello world";
// Fixed values for kContent. The damage cases compare whole error messages against these strings.
constexpr const char* kCrc = "yZRlqg==";
constexpr const char* kMd5 = "XrY7u+Ae7tCTyyK7j1rNww==";

// One damage scenario. setup changes the fake after kContent is stored. error is a substring
// expected in the failure, empty for a correct read, or the marker "corrupted" for a damaged copy
// that is accepted. content_reads is checked only when error is empty.
struct Damage {
  std::string name;
  std::function<void(FakeGcs&)> setup;
  std::string error;  // "" when the read must succeed with the true content
  int content_reads;
};

// Reads "b/o" with a sink that can start over, as the database download does.
Read read_restartable(StorageClient& client, int& discards) {
  Read r;
  ObjectSink sink;
  sink.on_open = [&] { ++r.opened; };
  sink.on_chunk = [&](std::string_view chunk) { r.content.append(chunk); };
  sink.on_discard = [&] {
    ++discards;
    r.content.clear();
  };
  r.failure = client.read_object("projects/_/buckets/b", "o", sink);
  return r;
}

// Each case stores kContent, applies its damage and reads with a restartable sink. With an empty
// error, the true content must arrive after content_reads requests. With any other error, a
// chunk-stage failure wrapped in "gave up after" must come after more than two requests.
TEST(StorageClient, DamagedTransfersAreReadAgainOrFail) {
  // Large enough that the damage lasts through every attempt made within the 100 ms total.
  constexpr int kAlways = 1'000'000;
  // The expected message whenever corruption is caught by crc32c. The cases show crc32c is the
  // hash compared whenever it is advertised; md5 is used only when crc32c is absent.
  const std::string crc_error = std::string("crc32c of the received content is ") + "tIVY5Q==" +
                                ", the server gave " + kCrc;
  const std::vector<Damage> cases = {
      {"corrupted once, both hashes everywhere", [](FakeGcs& g) { g.corrupt_next("b", "o", 1, 4); }, "", 2},
      {"corrupted always", [](FakeGcs& g) { g.corrupt_next("b", "o", kAlways, 4); }, "gave up after", 0},
      {"corrupted, crc32c only", [](FakeGcs& g) {
         // The crc32c is offered in every place and md5 in none.
         g.advertise("b", "o", FakeGcs::kEverywhere, FakeGcs::kNowhere);
         g.corrupt_next("b", "o", kAlways, 4);
       }, crc_error, 0},
      {"corrupted, md5 only", [](FakeGcs& g) {
         g.advertise("b", "o", FakeGcs::kNowhere, FakeGcs::kEverywhere);
         g.corrupt_next("b", "o", kAlways, 4);
       }, std::string("md5 of the received content is OsZrvxDRYgUWE9g+FcA4yA==, the server gave ") + kMd5, 0},
      {"corrupted, hashes in x-goog-hash only", [](FakeGcs& g) {
         // Both hashes come only in the x-goog-hash header. The next case gives them only in the
         // metadata; both must catch the damage the same way.
         g.advertise("b", "o", FakeGcs::kHeader, FakeGcs::kHeader);
         g.corrupt_next("b", "o", kAlways, 4);
       }, crc_error, 0},
      {"corrupted, hashes in the metadata only", [](FakeGcs& g) {
         g.advertise("b", "o", FakeGcs::kMetadata, FakeGcs::kMetadata);
         g.corrupt_next("b", "o", kAlways, 4);
       }, crc_error, 0},
      {"wrong crc32c advertised", [](FakeGcs& g) { g.advertise_value("b", "o", "crc32c", "AAAAAA=="); },
       std::string("crc32c of the received content is ") + kCrc + ", the server gave AAAAAA==", 0},
      {"wrong md5 beside the crc32c: only the crc32c is checked",
       [](FakeGcs& g) { g.advertise_value("b", "o", "md5", kCrc); }, "", 1},
      {"wrong md5, no crc32c", [](FakeGcs& g) {
         g.advertise("b", "o", FakeGcs::kNowhere, FakeGcs::kEverywhere);
         g.advertise_value("b", "o", "md5", kCrc);
       }, std::string("md5 of the received content is ") + kMd5 + ", the server gave " + kCrc, 0},
      {"garbage crc32c advertised", [](FakeGcs& g) { g.advertise_value("b", "o", "crc32c", "#!"); },
       std::string("crc32c of the received content is ") + kCrc + ", the server gave an invalid value", 0},
      {"short once", [](FakeGcs& g) { g.shorten_next("b", "o", 1, 5); }, "", 2},
      {"short always", [](FakeGcs& g) { g.shorten_next("b", "o", kAlways, 5); }, "received 5 of 11 bytes", 0},
      {"cut always", [](FakeGcs& g) { g.cut_next("b", "o", kAlways, 5); }, "gave up after", 0},
      {"no hashes given: nothing to check", [](FakeGcs& g) {
         // With no hash to compare, one corruption goes unnoticed: the read succeeds with the
         // damaged bytes.
         g.advertise("b", "o", FakeGcs::kNowhere, FakeGcs::kNowhere);
         g.corrupt_next("b", "o", 1, 4);
       }, "corrupted", 1},
  };
  for (const Damage& c : cases) {
    FakeGcs gcs;
    gcs.put("b", "o", kContent);
    c.setup(gcs);
    ClientConfig config = fast_config(gcs);
    // Shorter than fast_config's total, so cases whose damage never stops stay brief.
    config.retry.total = std::chrono::milliseconds(100);
    StorageClient client(config);
    int discards = 0;
    Read r = read_restartable(client, discards);
    if (c.error.empty()) {
      EXPECT_FALSE(r.failure) << c.name << ": " << describe(r.failure->error);
      EXPECT_EQ(r.content, kContent) << c.name;
      EXPECT_EQ(gcs.requests("b", "o"), c.content_reads) << c.name;
    } else if (c.error == "corrupted") {
      EXPECT_FALSE(r.failure) << c.name;
      // The fifth byte differs from kContent, so the corrupted copy was handed over as received.
      EXPECT_EQ(r.content, "hell\x90 world") << c.name;
    } else {
      ASSERT_TRUE(r.failure) << c.name;
      EXPECT_EQ(r.failure->stage, ReadStage::kChunk) << c.name;
      EXPECT_TRUE(describe(r.failure->error).starts_with("gave up after ")) << c.name;
      EXPECT_NE(describe(r.failure->error).find(c.error), std::string::npos)
          << c.name << ": " << describe(r.failure->error);
      EXPECT_GT(gcs.requests("b", "o"), 2) << c.name;
    }
    // In every case the sink opens exactly once, so reading again after a discard does not call
    // on_open a second time.
    EXPECT_EQ(r.opened, 1) << c.name;
  }
}

// Without on_discard, content already given to the sink cannot be taken back. The first crc32c
// mismatch therefore ends the read at the chunk stage after a single request.
TEST(StorageClient, AWrongCopyIsFinalWhenTheSinkCannotStartOver) {
  FakeGcs gcs;
  gcs.put("b", "o", kContent);
  gcs.corrupt_next("b", "o", 1, 0);
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "o");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, ReadStage::kChunk);
  EXPECT_EQ(describe(r.failure->error),
            std::string("crc32c of the received content is ") + "/Ykedg==" + ", the server gave " + kCrc);
  EXPECT_EQ(gcs.requests("b", "o"), 1);
}

// The last argument caps the object size. 11 bytes against a limit of 10 fails at the request
// stage with no content request. A limit of 11 succeeds, so the limit is inclusive.
TEST(StorageClient, ObjectsOverTheSizeLimitAreNotRead) {
  FakeGcs gcs;
  gcs.put("b", "o", kContent);
  StorageClient client(fast_config(gcs));
  auto failure = client.read_object("projects/_/buckets/b", "o", ObjectSink{}, 10);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, ReadStage::kRequest);
  EXPECT_EQ(describe(failure->error), "the object has 11 bytes, more than the 10 allowed here");
  EXPECT_EQ(gcs.requests("b", "o"), 0);
  EXPECT_FALSE(client.read_object("projects/_/buckets/b", "o", ObjectSink{}, 11));
}

TEST(StorageClient, EachRetryIsAnnouncedWithItsWait) {
  FakeGcs gcs;
  gcs.put("b", "dir/o", kContent);
  gcs.fail_next("b", "dir/o", 2, 503);
  ClientConfig config = fast_config(gcs);
  std::vector<std::string> notices;
  config.retry.on_retry = [&](std::string_view notice) { notices.emplace_back(notice); };
  StorageClient client(config);
  Read r = read(client, "b", "dir/o");
  ASSERT_FALSE(r.failure);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "attempt 1 failed: read gs://b/dir/o: HTTP status 503: Backend Error; retrying in 1ms",
                         "attempt 2 failed: read gs://b/dir/o: HTTP status 503: Backend Error; retrying in 2ms"}));
}

// A server that is silent, or too slow, fails the attempt after the stall
// time instead of holding the read for ever.
TEST(StorageClient, SilentOrTricklingServersFailTheAttempt) {
  // after_bytes are sent before the stall. After that, step_bytes are sent per step, with 0
  // meaning silence, for the given number of attempts. succeeds says whether the whole object
  // should arrive.
  struct Case {
    std::string name;
    std::size_t after_bytes;
    std::size_t step_bytes;
    int times;
    bool succeeds;
  };
  // libcurl judges the rate over the last few seconds, so the content sent
  // before the stall is kept small.
  const std::vector<Case> cases = {
      {"silent once after some content", 2'000, 0, 1, true},
      {"trickling always", 0, 10, 1'000'000, false},
  };
  for (const Case& c : cases) {
    FakeGcs gcs;
    gcs.put_generated("b", "o", 100'000);
    // Trickling sends 10 bytes every 50 ms. Silence lasts 10 s, far past the 1 s stall_timeout set
    // below.
    gcs.stall_next("b", "o", c.times, c.after_bytes, c.step_bytes,
                   std::chrono::milliseconds(c.step_bytes ? 50 : 10'000));
    ClientConfig config = fast_config(gcs);
    config.stall_timeout = std::chrono::seconds(1);
    config.retry.total = std::chrono::milliseconds(100);
    StorageClient client(config);
    Read r = read(client, "b", "o");
    EXPECT_EQ(!r.failure, c.succeeds) << c.name;
    if (r.failure) {
      EXPECT_NE(describe(r.failure->error).find("Operation too slow"), std::string::npos)
          << c.name << ": " << describe(r.failure->error);
    } else {
      EXPECT_EQ(r.content.size(), 100'000u) << c.name;
      // The attempt after the silent one resumes at byte 2000, the amount sent before the stall.
      EXPECT_EQ(gcs.last_range("b", "o"), "bytes=2000-") << c.name;
    }
  }
}

// Connected, but the server never answers: the stall rule ends the attempt.
TEST(StorageClient, AnEndpointThatAcceptsButNeverAnswersFails) {
  // A loopback listener that never calls accept. Connections complete through the backlog, but
  // nothing reads the request, so no response ever comes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel accepts; nobody reads
  // addr was zeroed, so bind asked for port 0 and the kernel picked one. getsockname reads that
  // port back for the endpoint.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ClientConfig config;
  config.endpoint = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  config.anonymous = true;
  config.stall_timeout = std::chrono::seconds(1);
  config.retry.initial_delay = config.retry.max_delay = std::chrono::milliseconds(1);
  config.retry.total = std::chrono::milliseconds(10);
  StorageClient client(config);
  Read r = read(client, "b", "o");
  ::close(listener);
  ASSERT_TRUE(r.failure);
  // With no response at all, the failure is at the request stage, and its message comes from the
  // stall rule.
  EXPECT_EQ(r.failure->stage, ReadStage::kRequest);
  EXPECT_NE(describe(r.failure->error).find("Operation too slow"), std::string::npos) << describe(r.failure->error);
}

// Only project _ is accepted in the bucket resource name. A named project is rejected, and the
// whole name appears in the message.
TEST(StorageClient, RejectsAMalformedBucketResourceName) {
  FakeGcs gcs;
  StorageClient client(fast_config(gcs));
  auto failure = client.read_object("projects/p/buckets/b", "o", ObjectSink{});
  ASSERT_TRUE(failure);
  EXPECT_EQ(describe(failure->error), "invalid bucket resource name projects/p/buckets/b");
}

}  // namespace
}  // namespace quarnel::remote
