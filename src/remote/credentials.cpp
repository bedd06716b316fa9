#include "remote/credentials.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/error.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {
namespace {

using nlohmann::json;
using util::http_fetch;
using util::HttpRequest;
using util::HttpResponse;
using util::url_encode;
namespace fs = std::filesystem;

constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr const char* kDefaultMetadataHost = "169.254.169.254";
// Off Google Cloud nothing answers at the metadata address; give up quickly.
constexpr long kMetadataConnectTimeoutMs = 1000;
constexpr long kMetadataProbeTimeoutMs = 5000;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string rs256_sign(const std::string& pem, std::string_view message) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw Error("load service account private key");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw Error("load service account private key: not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw Error("sign service account assertion");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw Error("sign service account assertion");
  }
  signature.resize(size);
  return signature;
}

std::string jwt_assertion(const ServiceAccountKey& key) {
  long long now = static_cast<long long>(std::time(nullptr));
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  json claims = {{"iss", key.client_email},
                 {"scope", kStorageReadScope},
                 {"aud", key.token_uri},
                 {"iat", now},
                 {"exp", now + 3600}};
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  return signing_input + "." + base64url(rs256_sign(key.private_key, signing_input));
}

// A required text member of a credentials file. The message names the member
// but never its value.
std::string member(const json& doc, const char* name, const fs::path& path) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw Error(fmt::format("credentials file {} has no \"{}\"", util::path_text(path), name));
  }
  return it->get<std::string>();
}

std::string optional_member(const json& doc, const char* name, const char* fallback) {
  auto it = doc.find(name);
  if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return fallback;
}

struct Token {
  std::string access_token;
  std::chrono::seconds expires_in;
};

// The error of a token endpoint's reply: its status and the OAuth "error" and
// "error_description" members, which carry no secret.
Error token_reply_error(const std::string& what, const HttpResponse& reply) {
  std::string message = fmt::format("{}: HTTP status {}", what, reply.status);
  json doc = util::parse_json(reply.body).value_or(nullptr);
  if (doc.is_object()) {
    for (const char* name : {"error", "error_description"}) {
      auto it = doc.find(name);
      if (it != doc.end() && it->is_string()) message += ": " + util::to_valid_utf8(it->get<std::string>());
    }
  }
  return Error(std::move(message));
}

Token parse_token_reply(const std::string& what, const HttpResponse& reply) {
  if (reply.status != 200) throw token_reply_error(what, reply);
  json doc = util::parse_json(reply.body).value_or(nullptr);
  if (!doc.is_object()) throw Error(what + ": the reply is not a JSON object");
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    throw Error(what + ": the reply holds no access_token");
  }
  long long seconds = 3600;
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number()) {
    seconds = it->get<long long>();
  }
  return Token{token->get<std::string>(), std::chrono::seconds(seconds)};
}

// `request`, retried on transport errors and retryable statuses.
HttpResponse fetch_with_retries(const HttpRequest& request, const std::string& what,
                                const RetryPolicy& policy) {
  Backoff backoff(policy);
  while (true) {
    std::optional<Error> failure;
    try {
      HttpResponse reply = http_fetch(request);
      if (!is_retryable_status(reply.status)) return reply;
      failure = token_reply_error(what, reply);
    } catch (const Error& e) {
      failure = Error(what, e);
    }
    if (!backoff.wait(*failure)) {
      throw Error(fmt::format("gave up after {} attempts", backoff.attempts()), *failure);
    }
  }
}

HttpRequest form_post(const std::string& uri, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = uri;
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = body;
  request.timeout_ms = 60000;
  request.path_as_is = true;
  return request;
}

Token request_token(const ServiceAccountKey& key, const RetryPolicy& policy) {
  std::string what = fmt::format("token request to {}", key.token_uri);
  std::string body = "grant_type=" + url_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                     "&assertion=" + url_encode(jwt_assertion(key));
  return parse_token_reply(what, fetch_with_retries(form_post(key.token_uri, body), what, policy));
}

Token request_token(const AuthorizedUser& user, const RetryPolicy& policy) {
  std::string what = fmt::format("token request to {}", user.token_uri);
  std::string body = "grant_type=refresh_token&client_id=" + url_encode(user.client_id) +
                     "&client_secret=" + url_encode(user.client_secret) +
                     "&refresh_token=" + url_encode(user.refresh_token);
  return parse_token_reply(what, fetch_with_retries(form_post(user.token_uri, body), what, policy));
}

HttpRequest metadata_request(const MetadataServer& server) {
  HttpRequest request;
  request.url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token",
                            server.host);
  request.headers = {"Metadata-Flavor: Google"};
  request.connect_timeout_ms = kMetadataConnectTimeoutMs;
  request.timeout_ms = kMetadataProbeTimeoutMs;
  request.path_as_is = true;
  return request;
}

Token request_token(const MetadataServer& server, const RetryPolicy& policy) {
  std::string what = fmt::format("token request to the metadata server at {}", server.host);
  return parse_token_reply(what, fetch_with_retries(metadata_request(server), what, policy));
}

// The first contact with the metadata server decides whether it exists at all,
// so it is made once, without retries.
Token probe_metadata_server(const MetadataServer& server) {
  std::string what = fmt::format("token request to the metadata server at {}", server.host);
  return parse_token_reply(what, context(what, [&] { return http_fetch(metadata_request(server)); }));
}

fs::path gcloud_adc_file() {
  std::string config = env_text("CLOUDSDK_CONFIG");
  if (config.empty()) {
    std::string home = env_text("HOME");
    if (home.empty()) return {};
    config = (fs::path(home) / ".config" / "gcloud").string();
  }
  return fs::path(config) / "application_default_credentials.json";
}

}  // namespace

CredentialSource read_credentials_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error(fmt::format("read credentials file {}", util::path_text(path)), os_error(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  // The parser's own message may quote the file, and the file holds secrets.
  json doc = util::parse_json(text.str()).value_or(nullptr);
  if (!doc.is_object()) {
    throw Error(fmt::format("credentials file {} is not a JSON object", util::path_text(path)));
  }
  std::string type = member(doc, "type", path);
  if (type == "service_account") {
    return ServiceAccountKey{member(doc, "client_email", path),
                             optional_member(doc, "private_key_id", ""),
                             member(doc, "private_key", path),
                             optional_member(doc, "token_uri", kDefaultTokenUri)};
  }
  if (type == "authorized_user") {
    return AuthorizedUser{member(doc, "client_id", path), member(doc, "client_secret", path),
                          member(doc, "refresh_token", path),
                          optional_member(doc, "token_uri", kDefaultTokenUri)};
  }
  throw Error(fmt::format("credentials file {} has the unsupported type \"{}\"",
                          util::path_text(path), util::to_valid_utf8(type)));
}

Credentials Credentials::find_default(const RetryPolicy& retry) {
  if (std::string file = env_text("GOOGLE_APPLICATION_CREDENTIALS"); !file.empty()) {
    return Credentials(read_credentials_file(file), retry);
  }
  if (fs::path file = gcloud_adc_file(); !file.empty()) {
    std::error_code ec;
    if (fs::exists(file, ec)) return Credentials(read_credentials_file(file), retry);
  }
  std::string host = env_text("GCE_METADATA_HOST");
  MetadataServer server{host.empty() ? kDefaultMetadataHost : host};
  try {
    Token token = probe_metadata_server(server);
    Credentials found(server, retry, std::move(token.access_token), token.expires_in);
    return found;
  } catch (const Error& e) {
    throw Error(
        "no Application Default Credentials: GOOGLE_APPLICATION_CREDENTIALS is not set, "
        "there is no gcloud application-default login and the metadata server gave no token",
        e);
  }
}

Credentials::Credentials(CredentialSource source, const RetryPolicy& retry)
    : source_(std::move(source)), retry_(retry) {
  refresh();
}

Credentials::Credentials(CredentialSource source, const RetryPolicy& retry,
                         std::string access_token, std::chrono::seconds expires_in)
    : source_(std::move(source)),
      retry_(retry),
      access_token_(std::move(access_token)),
      expiry_(std::chrono::steady_clock::now() + expires_in) {}

std::string Credentials::authorization() {
  if (std::chrono::steady_clock::now() + std::chrono::minutes(1) >= expiry_) refresh();
  return "Bearer " + access_token_;
}

void Credentials::refresh() {
  auto started = std::chrono::steady_clock::now();
  Token token = std::visit([&](const auto& s) { return request_token(s, retry_); }, source_);
  access_token_ = std::move(token.access_token);
  expiry_ = started + token.expires_in;
}

}  // namespace quarnel::remote
