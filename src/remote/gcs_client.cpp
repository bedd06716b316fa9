#include "remote/gcs_client.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/http.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace quarnel::remote {
namespace {

using util::http_perform;
using util::HttpHandlers;
using util::HttpHead;
using util::HttpRequest;
using util::url_encode;

constexpr std::string_view kBucketPrefix = "projects/_/buckets/";
// Error replies are kept only this far, for their message.
constexpr std::size_t kMaxErrorBody = 16 * 1024;

std::string bucket_of(std::string_view resource) {
  if (!resource.starts_with(kBucketPrefix) || resource.size() == kBucketPrefix.size() ||
      resource.substr(kBucketPrefix.size()).find('/') != std::string_view::npos) {
    throw Error(fmt::format("invalid bucket resource name {}", util::to_valid_utf8(resource)));
  }
  return std::string(resource.substr(kBucketPrefix.size()));
}

// One line of printable text from a service's error reply: the JSON API's
// error.message when there is one, else the start of the body.
std::string reply_message(const std::string& body) {
  std::string text;
  auto doc = util::parse_json(body).value_or(nullptr);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() &&
      doc["error"].contains("message") && doc["error"]["message"].is_string()) {
    text = doc["error"]["message"].get<std::string>();
  } else {
    text = body;
  }
  text = util::to_valid_utf8(util::trim(text));
  std::string out;
  for (std::size_t pos = 0; pos < text.size() && util::char_count(out) < 200;) {
    char32_t c = util::next_char(text, pos);
    util::append_utf8(out, c < 0x20 || c == 0x7F ? U' ' : c);
  }
  return out;
}

Error status_error(long status, const std::string& body) {
  std::string message = reply_message(body);
  if (message.empty()) return Error(fmt::format("HTTP status {}", status));
  return Error(fmt::format("HTTP status {}: {}", status, message));
}

}  // namespace

ClientConfig default_client_config() {
  ClientConfig config;
  const char* emulator = std::getenv("STORAGE_EMULATOR_HOST");
  if (emulator != nullptr && *emulator != '\0') {
    std::string host = emulator;
    if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
    while (host.ends_with('/')) host.pop_back();
    config.endpoint = host;
    config.anonymous = true;
  }
  return config;
}

StorageClient::StorageClient(ClientConfig config) : config_(std::move(config)) {
  if (!config_.anonymous) credentials_.emplace(Credentials::find_default(config_.retry));
}

std::optional<ReadError> StorageClient::read_object(std::string_view bucket_resource,
                                                    std::string_view object,
                                                    const ObjectSink& sink) {
  std::string bucket;
  try {
    bucket = bucket_of(bucket_resource);
  } catch (const Error& e) {
    return ReadError{ReadStage::kRequest, e};
  }
  std::string base_url = fmt::format("{}/storage/v1/b/{}/o/{}?alt=media", config_.endpoint,
                                     url_encode(bucket), url_encode(object));

  bool opened = false;
  std::optional<std::string> generation;
  std::uint64_t delivered = 0;  // bytes handed to the sink
  Backoff backoff(config_.retry);

  while (true) {
    HttpRequest request;
    request.url = base_url;
    // Object names may hold "." segments; they are escaped and must reach
    // the server as written.
    request.path_as_is = true;
    if (generation) request.url += "&generation=" + url_encode(*generation);
    if (credentials_) {
      try {
        request.headers.push_back("Authorization: " + credentials_->authorization());
      } catch (const Error& e) {
        return ReadError{opened ? ReadStage::kChunk : ReadStage::kRequest, e};
      }
    }
    if (delivered > 0) request.headers.push_back(fmt::format("Range: bytes={}-", delivered));

    long status = 0;
    std::uint64_t skip = 0;  // bytes the server sent again after ignoring a range
    std::uint64_t delivered_before = delivered;
    std::string error_body;
    HttpHandlers handlers;
    handlers.on_headers = [&](const std::vector<HttpHead>& heads) {
      status = heads.back().status;
      const util::HttpHeaders& headers = heads.back().headers;
      if (status < 200 || status > 299) return;
      if (delivered > 0 && status != 206) skip = delivered;
      if (!opened) {
        if (auto it = headers.find("x-goog-generation"); it != headers.end() && !it->second.empty()) {
          generation = it->second;
        }
        opened = true;
        if (sink.on_open) sink.on_open();
      }
    };
    handlers.on_body = [&](std::string_view piece) {
      if (status < 200 || status > 299) {
        if (error_body.size() < kMaxErrorBody) {
          error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
        }
        return;
      }
      if (skip > 0) {
        std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, piece.size()));
        piece.remove_prefix(drop);
        skip -= drop;
        if (piece.empty()) return;
      }
      delivered += piece.size();
      if (sink.on_chunk) sink.on_chunk(piece);
    };

    std::optional<Error> failure = http_perform(request, handlers);
    bool ok_status = status >= 200 && status <= 299;
    if (!failure && ok_status) {
      if (skip == 0) return std::nullopt;
      return ReadError{ReadStage::kChunk, Error("the object ended before the resumed position")};
    }
    bool retryable = failure.has_value() || is_retryable_status(status);
    if (!failure) failure = status_error(status, error_body);

    // Once content has arrived, another attempt can only continue it, and
    // only the same generation of the object may supply the rest.
    if (opened && !generation) retryable = false;
    if (delivered > delivered_before) backoff.reset();
    if (!retryable) return ReadError{opened ? ReadStage::kChunk : ReadStage::kRequest, *failure};
    if (!backoff.wait()) {
      return ReadError{opened ? ReadStage::kChunk : ReadStage::kRequest,
                       Error(fmt::format("gave up after {} attempts", backoff.attempts()), *failure)};
    }
  }
}

}  // namespace quarnel::remote
