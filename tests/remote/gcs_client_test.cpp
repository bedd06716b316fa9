#include "remote/gcs_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"

namespace quarnel::remote {
namespace {

using test::FakeGcs;

ClientConfig fast_config(const FakeGcs& gcs) {
  ClientConfig config;
  config.endpoint = gcs.endpoint();
  config.anonymous = true;
  config.retry.initial_delay = std::chrono::milliseconds(1);
  config.retry.max_delay = std::chrono::milliseconds(4);
  config.retry.total = std::chrono::milliseconds(500);
  return config;
}

struct Read {
  std::string content;
  int opened = 0;
  std::optional<ReadError> failure;
};

Read read(StorageClient& client, const std::string& bucket, const std::string& object) {
  Read r;
  ObjectSink sink;
  sink.on_open = [&] { ++r.opened; };
  sink.on_chunk = [&](std::string_view chunk) {
    EXPECT_EQ(r.opened, 1) << "a chunk before on_open";
    r.content.append(chunk);
  };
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
    EXPECT_EQ(config.anonymous, value.has_value() && !value->empty());
  }
}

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

TEST(StorageClient, EmptyObjectStillOpens) {
  FakeGcs gcs;
  gcs.put("b", "empty", "");
  StorageClient client(fast_config(gcs));
  Read r = read(client, "b", "empty");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.opened, 1);
  EXPECT_EQ(r.content, "");
}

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

TEST(StorageClient, RejectsAMalformedBucketResourceName) {
  FakeGcs gcs;
  StorageClient client(fast_config(gcs));
  auto failure = client.read_object("projects/p/buckets/b", "o", ObjectSink{});
  ASSERT_TRUE(failure);
  EXPECT_EQ(describe(failure->error), "invalid bucket resource name projects/p/buckets/b");
}

}  // namespace
}  // namespace quarnel::remote
