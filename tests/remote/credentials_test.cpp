#include "remote/credentials.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote/gcs_client.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_gcs.hpp"
#include "support/nested_json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace quarnel::remote {
namespace {

using test::FakeAuth;
using test::FakeGcs;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

const test::TestRsaKey& key() {
  static const test::TestRsaKey k = test::make_test_rsa_key();
  return k;
}

RetryPolicy fast_retry() {
  RetryPolicy p;
  p.initial_delay = p.max_delay = std::chrono::milliseconds(1);
  p.total = std::chrono::milliseconds(20);
  return p;
}

// A client that uses credentials against the fake storage server, which then
// insists on the fake token endpoint's access token.
std::string read_with_credentials(FakeGcs& gcs, const FakeAuth& auth) {
  gcs.require_bearer(auth.access_token());
  gcs.put("b", "o", "secret data");
  ClientConfig config;
  config.endpoint = gcs.endpoint();
  config.retry = fast_retry();
  StorageClient client(config);
  std::string content;
  ObjectSink sink;
  sink.on_chunk = [&](std::string_view chunk) { content.append(chunk); };
  if (auto failure = client.read_object("projects/_/buckets/b", "o", sink)) {
    return "failed: " + describe(failure->error);
  }
  return content;
}

std::string build_error() {
  try {
    Credentials::find_default(fast_retry());
  } catch (const Error& e) {
    return describe(e);
  }
  return "no error";
}

TEST(Credentials, ServiceAccountAssertionIsSignedAndExchanged) {
  FakeAuth auth;
  FakeGcs gcs;
  auth.accept_service_account("reader@test-project.iam.gserviceaccount.com", key().public_pem);
  TempDir dir;
  write_file(dir / "sa.json", test::service_account_json(
                                  "reader@test-project.iam.gserviceaccount.com", key(),
                                  auth.token_uri()));
  ScopedEnv env({{"GOOGLE_APPLICATION_CREDENTIALS", (dir / "sa.json").string()}});
  EXPECT_EQ(read_with_credentials(gcs, auth), "secret data") << auth.last_rejection();
  EXPECT_EQ(auth.tokens_issued(), 1);
}

TEST(Credentials, AssertionSignedWithAnotherKeyIsRefusedWithoutLeakingSecrets) {
  FakeAuth auth;
  auth.accept_service_account("reader@p.iam.gserviceaccount.com", test::make_test_rsa_key().public_pem);
  TempDir dir;
  write_file(dir / "sa.json",
             test::service_account_json("reader@p.iam.gserviceaccount.com", key(), auth.token_uri()));
  ScopedEnv env({{"GOOGLE_APPLICATION_CREDENTIALS", (dir / "sa.json").string()}});
  std::string error = build_error();
  EXPECT_EQ(error, "token request to " + auth.token_uri() +
                       ": HTTP status 401: invalid_grant: bad signature");
  EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos);
}

TEST(Credentials, AuthorizedUserFromTheGcloudFileUsesItsRefreshToken) {
  FakeAuth auth;
  FakeGcs gcs;
  auth.accept_authorized_user("client-1.apps", "client-secret", "refresh-1");
  TempDir gcloud;
  write_file(gcloud / "application_default_credentials.json",
             nlohmann::json{{"type", "authorized_user"},
                            {"client_id", "client-1.apps"},
                            {"client_secret", "client-secret"},
                            {"refresh_token", "refresh-1"},
                            {"token_uri", auth.token_uri()}}
                 .dump());
  ScopedEnv env({{"CLOUDSDK_CONFIG", gcloud.path().string()}});
  EXPECT_EQ(read_with_credentials(gcs, auth), "secret data") << auth.last_rejection();
}

TEST(Credentials, MetadataServerIsTheLastResort) {
  FakeAuth auth;
  FakeGcs gcs;
  ScopedEnv env({{"GCE_METADATA_HOST", auth.host()}});
  EXPECT_EQ(read_with_credentials(gcs, auth), "secret data");
}

TEST(Credentials, NothingFoundNamesEverySource) {
  std::string error = build_error();
  EXPECT_TRUE(error.starts_with(
      "no Application Default Credentials: GOOGLE_APPLICATION_CREDENTIALS is not set, there is no "
      "gcloud application-default login and the metadata server gave no token: token request to "
      "the metadata server at 127.0.0.1:1: Failed to connect to 127.0.0.1 port 1"))
      << error;
}

TEST(Credentials, BadCredentialFilesNameTheFileButNotItsContent) {
  TempDir dir;
  const std::string p = (dir / "c.json").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"type\": \"service_account\", \"private_key\": \"-----BEGIN", "credentials file " + p +
                                                                          " is not a JSON object"},
      {R"({"type":"authorized_user","x":)" + test::nested_array(100000) + "}",
       "credentials file " + p + " is not a JSON object"},
      {R"({"type":"external_account"})", "credentials file " + p +
                                             " has the unsupported type \"external_account\""},
      {R"({"type":"service_account","private_key":"k","token_uri":"x"})",
       "credentials file " + p + " has no \"client_email\""},
      {R"({"type":"service_account","client_email":"a@b","private_key":"not pem",)"
       R"("token_uri":"http://127.0.0.1:1/token"})",
       "load service account private key: not a PEM private key"},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","token_uri":"http://127.0.0.1:1/t"})",
       "credentials file " + p + " has no \"refresh_token\""},
  };
  ScopedEnv env({{"GOOGLE_APPLICATION_CREDENTIALS", p}});
  for (const auto& [content, message] : cases) {
    write_file(p, content);
    EXPECT_EQ(build_error(), message);
  }
  env.set("GOOGLE_APPLICATION_CREDENTIALS", (dir / "missing.json").string());
  EXPECT_EQ(build_error(),
            "read credentials file " + (dir / "missing.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quarnel::remote
