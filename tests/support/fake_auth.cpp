#include "support/fake_auth.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace quarnel::test {
namespace {

using nlohmann::json;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-') d = 62;
    else if (c == '_') d = 63;
    else return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

bool rs256_verify(const std::string& public_pem, std::string_view message,
                  std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Why `assertion` is not acceptable, or "" when it is.
std::string check_assertion(const std::string& assertion, const std::string& email,
                            const std::string& public_pem, const std::string& audience) {
  auto first = assertion.find('.');
  auto second = assertion.find('.', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return "not a compact JWT";
  auto header = base64url_decode(std::string_view(assertion).substr(0, first));
  auto claims = base64url_decode(std::string_view(assertion).substr(first + 1, second - first - 1));
  auto signature = base64url_decode(std::string_view(assertion).substr(second + 1));
  if (!header || !claims || !signature) return "bad base64url";
  json h = json::parse(*header, nullptr, false);
  json c = json::parse(*claims, nullptr, false);
  if (!h.is_object() || !c.is_object()) return "header or claims not JSON";
  if (h.value("alg", "") != "RS256") return "alg is not RS256";
  if (!rs256_verify(public_pem, std::string_view(assertion).substr(0, second), *signature)) {
    return "bad signature";
  }
  long long now = static_cast<long long>(std::time(nullptr));
  if (c.value("iss", "") != email) return "wrong iss";
  if (c.value("aud", "") != audience) return "wrong aud";
  if (c.value("scope", "") != "https://www.googleapis.com/auth/devstorage.read_only") {
    return "wrong scope";
  }
  if (!c.contains("iat") || !c.contains("exp") || c["exp"].get<long long>() <= now ||
      c["iat"].get<long long>() > now + 60 ||
      c["exp"].get<long long>() - c["iat"].get<long long>() > 3600) {
    return "bad iat/exp";
  }
  return "";
}

}  // namespace

TestRsaKey make_test_rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("generate RSA key");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  TestRsaKey out{bio_text(priv), bio_text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return out;
}

std::string service_account_json(const std::string& client_email, const TestRsaKey& key,
                                  const std::string& token_uri) {
  return json{{"type", "service_account"},
              {"project_id", "test-project"},
              {"private_key_id", "test-key-1"},
              {"private_key", key.private_pem},
              {"client_email", client_email},
              {"client_id", "1234567890"},
              {"token_uri", token_uri}}
      .dump();
}

FakeAuth::FakeAuth() : server_(std::make_unique<httplib::Server>()) {
  auto issue = [this](httplib::Response& res) {
    ++issued_;
    res.set_content(
        json{{"access_token", access_token()}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
        "application/json");
  };
  auto reject = [this](httplib::Response& res, int status, const std::string& why) {
    last_rejection_ = why;
    res.status = status;
    res.set_content(json{{"error", "invalid_grant"}, {"error_description", why}}.dump(),
                    "application/json");
  };
  server_->Post("/token", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++requests_;
    std::string grant = req.get_param_value("grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      if (sa_public_pem_.empty()) return reject(res, 401, "no service account registered");
      std::string why =
          check_assertion(req.get_param_value("assertion"), sa_email_, sa_public_pem_, token_uri());
      if (!why.empty()) return reject(res, 401, why);
      return issue(res);
    }
    if (grant == "refresh_token") {
      if (user_refresh_.empty() || req.get_param_value("client_id") != user_id_ ||
          req.get_param_value("client_secret") != user_secret_ ||
          req.get_param_value("refresh_token") != user_refresh_) {
        return reject(res, 400, "wrong authorized user");
      }
      return issue(res);
    }
    reject(res, 400, "unsupported grant_type");
  });
  server_->Get("/computeMetadata/v1/instance/service-accounts/default/token",
               [=, this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mu_);
                 ++requests_;
                 if (req.get_header_value("Metadata-Flavor") != "Google") {
                   return reject(res, 403, "missing Metadata-Flavor");
                 }
                 issue(res);
               });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake token server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAuth::~FakeAuth() {
  server_->stop();
  thread_.join();
}

std::string FakeAuth::host() const { return fmt::format("127.0.0.1:{}", port_); }
std::string FakeAuth::token_uri() const { return fmt::format("http://127.0.0.1:{}/token", port_); }

void FakeAuth::accept_service_account(std::string client_email, std::string public_pem) {
  std::lock_guard lock(mu_);
  sa_email_ = std::move(client_email);
  sa_public_pem_ = std::move(public_pem);
}

void FakeAuth::accept_authorized_user(std::string client_id, std::string client_secret,
                                      std::string refresh_token) {
  std::lock_guard lock(mu_);
  user_id_ = std::move(client_id);
  user_secret_ = std::move(client_secret);
  user_refresh_ = std::move(refresh_token);
}

int FakeAuth::tokens_issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

int FakeAuth::token_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeAuth::last_rejection() const {
  std::lock_guard lock(mu_);
  return last_rejection_;
}

}  // namespace quarnel::test
