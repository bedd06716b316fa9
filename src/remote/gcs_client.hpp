#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/credentials.hpp"
#include "remote/retry.hpp"
#include "util/error.hpp"

// A Google Cloud Storage client that reads objects through the JSON API
// (GET {endpoint}/storage/v1/b/{bucket}/o/{object}?alt=media), one request at
// a time on the calling thread.
namespace quarnel::remote {

inline constexpr const char* kDefaultStorageEndpoint = "https://storage.googleapis.com";

struct ClientConfig {
  std::string endpoint = kDefaultStorageEndpoint;  // scheme, host, optional port
  bool anonymous = false;  // send no credentials
  RetryPolicy retry;
};

// The default configuration: with STORAGE_EMULATOR_HOST set and non-empty,
// that host ("host:port", or a URL with its scheme) as the endpoint and no
// credentials; otherwise the service's endpoint with Application Default
// Credentials.
ClientConfig default_client_config();

// Receives an object's content.
struct ObjectSink {
  // Called once when the request succeeded, before the first chunk.
  std::function<void()> on_open;
  // Called with each chunk of the content, in order; together they make up
  // the whole object.
  std::function<void(std::string_view chunk)> on_chunk;
};

// Where a read failed: the request (before ObjectSink::on_open) or a chunk
// (after it).
enum class ReadStage { kRequest, kChunk };

struct ReadError {
  ReadStage stage;
  Error error;
};

class StorageClient {
 public:
  // Unless `config.anonymous`, finds Application Default Credentials and
  // obtains a first access token. Throws Error when that fails.
  explicit StorageClient(ClientConfig config);

  // Reads the current content of `object` in the bucket named by
  // `bucket_resource` ("projects/_/buckets/{bucket}") into `sink`.
  // Transport errors and the statuses 408, 429 and 5xx are retried with
  // back-off. A read cut off after part of the content resumes from where it
  // stopped when the service named the object's generation (so the rest comes
  // from the same version); otherwise it fails as a chunk error.
  // Returns nothing on success, or the failure. Exceptions thrown by the sink
  // stop the read and pass through unchanged.
  std::optional<ReadError> read_object(std::string_view bucket_resource, std::string_view object,
                                       const ObjectSink& sink);

 private:
  ClientConfig config_;
  std::optional<Credentials> credentials_;
};

}  // namespace quarnel::remote
