#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quarnel::test {

// An RSA key pair made for one test run; nothing secret is committed.
struct TestRsaKey {
  std::string private_pem;  // PKCS#8 PEM, as in a service-account key file
  std::string public_pem;
};
TestRsaKey make_test_rsa_key();

// An in-process OAuth token endpoint and metadata server on 127.0.0.1:
// - POST /token with grant_type jwt-bearer: the assertion must be an RS256
//   JWT signed by the key registered with accept_service_account, for that
//   e-mail, with aud = token_uri() and the read-only storage scope;
// - POST /token with grant_type refresh_token: client id, secret and refresh
//   token must match accept_authorized_user;
// - GET /computeMetadata/v1/instance/service-accounts/default/token with
//   "Metadata-Flavor: Google".
// Each success answers {"access_token": access_token(), ...}; anything else
// 400/401 with an OAuth error. Thread-safe.
class FakeAuth {
 public:
  FakeAuth();
  ~FakeAuth();
  FakeAuth(const FakeAuth&) = delete;
  FakeAuth& operator=(const FakeAuth&) = delete;

  std::string host() const;       // "127.0.0.1:{port}"
  std::string token_uri() const;  // "http://127.0.0.1:{port}/token"
  std::string access_token() const { return "ya29.test-access-token"; }

  void accept_service_account(std::string client_email, std::string public_pem);
  void accept_authorized_user(std::string client_id, std::string client_secret,
                              std::string refresh_token);

  // Token requests answered with a token, and all token requests received.
  int tokens_issued() const;
  int token_requests() const;
  // Why the last rejected request was rejected, for test diagnostics.
  std::string last_rejection() const;

 private:
  mutable std::mutex mu_;
  std::string sa_email_;
  std::string sa_public_pem_;
  std::string user_id_, user_secret_, user_refresh_;
  int issued_ = 0;
  int requests_ = 0;
  std::string last_rejection_;

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A service-account key file's JSON for `key`, exchanged at `token_uri`.
std::string service_account_json(const std::string& client_email, const TestRsaKey& key,
                                  const std::string& token_uri);

}  // namespace quarnel::test
