#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "remote/retry.hpp"

// Application Default Credentials for the Cloud Storage client: where access
// tokens come from and how they are refreshed. Secrets (private keys, refresh
// tokens, access tokens) stay in memory; no message or error ever holds one.
namespace quarnel::remote {

// A service-account key file: tokens from an RS256-signed JWT assertion.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_id;
  std::string private_key;  // PEM
  std::string token_uri;
};

// A user's gcloud login: tokens from its refresh token.
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;
};

// The metadata server of the machine the program runs on.
struct MetadataServer {
  std::string host;  // "host" or "host:port"
};

using CredentialSource = std::variant<ServiceAccountKey, AuthorizedUser, MetadataServer>;

// The OAuth scope asked for: the program only reads objects.
inline constexpr const char* kStorageReadScope =
    "https://www.googleapis.com/auth/devstorage.read_only";

// The credentials in the JSON key file at `path` ("service_account" or
// "authorized_user"). Throws Error naming the file; the error never quotes
// the file's content.
CredentialSource read_credentials_file(const std::filesystem::path& path);

// Application Default Credentials, in this order: the file named by
// GOOGLE_APPLICATION_CREDENTIALS (which must then exist); gcloud's
// application_default_credentials.json (in CLOUDSDK_CONFIG, else
// $HOME/.config/gcloud) when it exists; else the metadata server
// (GCE_METADATA_HOST, else 169.254.169.254), which counts only when it
// answers a token request within a short connect timeout.
// Throws Error when none is usable.
class Credentials {
 public:
  // Finds the credentials and obtains a first token, so that unusable
  // credentials fail here rather than on the first object read.
  static Credentials find_default(const RetryPolicy& retry);
  // Uses `source` and obtains a first token. Throws Error.
  Credentials(CredentialSource source, const RetryPolicy& retry);

  // The value of an Authorization header ("Bearer ..."), refreshing the token
  // when it expires within a minute. Throws Error when a refresh fails.
  std::string authorization();

 private:
  Credentials(CredentialSource source, const RetryPolicy& retry, std::string access_token,
              std::chrono::seconds expires_in);
  void refresh();

  CredentialSource source_;
  RetryPolicy retry_;
  std::string access_token_;
  std::chrono::steady_clock::time_point expiry_;
};

}  // namespace quarnel::remote
