#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/credentials.hpp"
#include "remote/retry.hpp"
#include "util/error.hpp"

// A Google Cloud Storage client that reads objects through the JSON API, one
// request at a time on the calling thread: first the object's metadata
// (GET {endpoint}/storage/v1/b/{bucket}/o/{object}), then its content from
// that generation (the same URL with alt=media), checked against the size
// and hashes the server gave.
namespace quarnel::remote {

inline constexpr const char* kDefaultStorageEndpoint = "https://storage.googleapis.com";

struct ClientConfig {
  std::string endpoint = kDefaultStorageEndpoint;  // scheme, host, optional port
  bool anonymous = false;  // send no credentials
  RetryPolicy retry;
  // Each attempt: the time to connect, and the stall rule (a response slower
  // than `stall_min_rate` bytes per second for `stall_timeout` is a failed
  // attempt, so a silent or trickling server cannot hold a read for ever).
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{30};
  long stall_min_rate = 1024;
};

// The default configuration: with STORAGE_EMULATOR_HOST set and non-empty,
// that host ("host:port", or a URL with its scheme) as the endpoint and no
// credentials; otherwise the service's endpoint with Application Default
// Credentials. Before each retry a status line goes to stderr:
// "quarnel: attempt {n} failed: {what and why}; retrying in {delay}".
// For tests: QUARNEL_TEST_RETRY_BASE_MS, a whole number of milliseconds,
// replaces the first delay of 1 s and scales the cap and the total with it.
ClientConfig default_client_config();

// Receives an object's content.
struct ObjectSink {
  // Called once when the request succeeded, before the first chunk.
  std::function<void()> on_open;
  // Called with each chunk of the content, in order; together they make up
  // the whole object.
  std::function<void(std::string_view chunk)> on_chunk;
  // When set, a transfer whose content fails its checks may be read again
  // from the first byte: this is called first, and the sink forgets every
  // chunk it was given. Without it such a failure is final.
  std::function<void()> on_discard;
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
  // The content must have the object's size and match every crc32c the
  // server gave (in the metadata or in x-goog-hash), or every md5 when it
  // gave no crc32c; a copy that does not is a failed attempt, read again
  // through `sink.on_discard`. With `max_size` > 0 a larger object fails
  // without being read.
  // Returns nothing on success, or the failure. Exceptions thrown by the sink
  // stop the read and pass through unchanged.
  std::optional<ReadError> read_object(std::string_view bucket_resource, std::string_view object,
                                       const ObjectSink& sink, std::uint64_t max_size = 0);

 private:
  ClientConfig config_;
  std::optional<Credentials> credentials_;
};

}  // namespace quarnel::remote
