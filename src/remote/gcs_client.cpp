#include "remote/gcs_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "remote/transfer_check.hpp"
#include "util/http.hpp"
#include "util/output.hpp"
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
// An object's metadata is a few hundred bytes; a reply past this is refused.
constexpr std::size_t kMaxMetadataBody = 1024 * 1024;
// Content is read from the connection this much at a time (libcurl's
// default is 16 KiB), in fewer reads; the pieces handed on stay small. 1 MiB
// made a 200 MiB download 4 % faster than 256 KiB here.
constexpr long kContentReceiveBuffer = 1024 * 1024;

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

// Thrown inside a body handler to end a transfer that sends more than it may.
struct Overrun {
  std::string why;
  bool final = false;  // another attempt would overrun too
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Reads the metadata at `object_url` into `facts`, retrying as `backoff`
// allows; `what` names the read in retry notices. Returns the failure.
// `new_request` may throw Error.
template <class NewRequest>
std::optional<Error> read_metadata(const NewRequest& new_request, const std::string& object_url,
                                   const std::string& what, Backoff& backoff, ObjectFacts& facts) {
  while (true) {
    long status = 0;
    std::string body;
    HttpHandlers handlers;
    handlers.on_headers = [&](const std::vector<HttpHead>& heads) { status = heads.back().status; };
    handlers.on_body = [&](std::string_view piece) {
      std::size_t limit = is_success(status) ? kMaxMetadataBody : kMaxErrorBody;
      if (body.size() + piece.size() > limit) {
        if (is_success(status)) throw Overrun{fmt::format("object metadata larger than {} bytes", limit)};
        piece = piece.substr(0, limit - body.size());
      }
      body.append(piece);
    };
    std::optional<Error> failure;
    try {
      failure = http_perform(new_request(object_url), handlers);
    } catch (const Overrun& e) {
      return Error(e.why);
    } catch (const Error& e) {
      return e;
    }
    if (!failure && is_success(status)) {
      facts = parse_object_metadata(body);
      return std::nullopt;
    }
    bool retryable = failure.has_value() || is_retryable_status(status);
    if (!failure) failure = status_error(status, body);
    if (!retryable) return failure;
    if (!backoff.wait(Error(what, *failure))) {
      return Error(fmt::format("gave up after {} attempts", backoff.attempts()), *failure);
    }
  }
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
  if (const char* base = std::getenv("QUARNEL_TEST_RETRY_BASE_MS"); base != nullptr && *base != '\0') {
    long long ms = std::strtoll(base, nullptr, 10);
    if (ms > 0) {
      config.retry.initial_delay = std::chrono::milliseconds(ms);
      config.retry.max_delay = std::chrono::milliseconds(ms * 60);
      config.retry.total = std::chrono::milliseconds(ms * 600);
    }
  }
  config.retry.on_retry = [](std::string_view notice) { util::err("quarnel: {}\n", notice); };
  return config;
}

StorageClient::StorageClient(ClientConfig config) : config_(std::move(config)) {
  if (!config_.anonymous) credentials_.emplace(Credentials::find_default(config_.retry));
}

std::optional<ReadError> StorageClient::read_object(std::string_view bucket_resource,
                                                    std::string_view object,
                                                    const ObjectSink& sink,
                                                    std::uint64_t max_size) {
  std::string bucket;
  try {
    bucket = bucket_of(bucket_resource);
  } catch (const Error& e) {
    return ReadError{ReadStage::kRequest, e};
  }
  const std::string object_url = fmt::format("{}/storage/v1/b/{}/o/{}", config_.endpoint,
                                             url_encode(bucket), url_encode(object));
  const std::string what = fmt::format("read gs://{}/{}", bucket, object);
  Backoff backoff(config_.retry);

  bool opened = false;
  auto stage = [&] { return opened ? ReadStage::kChunk : ReadStage::kRequest; };
  auto new_request = [&](std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    // Object names may hold "." segments; they are escaped and must reach
    // the server as written.
    request.path_as_is = true;
    request.connect_timeout_ms = static_cast<long>(config_.connect_timeout.count());
    request.stall_timeout_s = static_cast<long>(config_.stall_timeout.count());
    request.stall_min_rate = config_.stall_min_rate;
    if (credentials_) request.headers.push_back("Authorization: " + credentials_->authorization());
    return request;
  };

  // The metadata names the generation that the content then comes from, and
  // what the content must be.
  ObjectFacts facts;
  if (auto failure = read_metadata(new_request, object_url, what, backoff, facts)) {
    return ReadError{ReadStage::kRequest, *failure};
  }
  backoff.reset();
  if (max_size > 0 && facts.size && *facts.size > max_size) {
    return ReadError{ReadStage::kRequest,
                     Error(fmt::format("the object has {} bytes, more than the {} allowed here",
                                       *facts.size, max_size))};
  }

  const std::uint64_t min_progress = static_cast<std::uint64_t>(std::max(config_.stall_min_rate, 1L)) *
                                     static_cast<std::uint64_t>(std::max<long>(config_.stall_timeout.count(), 1));
  std::optional<std::string> generation = facts.generation;
  bool first_response = true;
  std::uint64_t delivered = 0;  // bytes handed to the sink
  ContentHashes hashes;

  while (true) {
    std::string url = object_url + "?alt=media";
    if (generation) url += "&generation=" + url_encode(*generation);
    HttpRequest request;
    try {
      request = new_request(std::move(url));
    } catch (const Error& e) {
      return ReadError{stage(), e};
    }
    if (delivered > 0) request.headers.push_back(fmt::format("Range: bytes={}-", delivered));
    request.receive_buffer = kContentReceiveBuffer;

    long status = 0;
    std::uint64_t skip = 0;  // bytes the server sent again after ignoring a range
    std::uint64_t delivered_before = delivered;
    std::string error_body;
    HttpHandlers handlers;
    handlers.on_headers = [&](const std::vector<HttpHead>& heads) {
      status = heads.back().status;
      const util::HttpHeaders& headers = heads.back().headers;
      if (!is_success(status)) return;
      if (delivered > 0 && status != 206) skip = delivered;
      if (first_response) {
        first_response = false;
        auto header = [&](const char* name) -> std::string {
          auto it = headers.find(name);
          return it == headers.end() ? "" : it->second;
        };
        if (!generation && !header("x-goog-generation").empty()) generation = header("x-goog-generation");
        for (AdvertisedHash& h : parse_goog_hash(header("x-goog-hash"))) facts.hashes.push_back(std::move(h));
        if (!facts.size) {
          std::string text = header("x-goog-stored-content-length");
          std::uint64_t size = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
          if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) facts.size = size;
        }
        // Without Accept-Encoding a gzip-stored object arrives decompressed.
        bool stored_gzip = facts.transcoded || header("x-goog-stored-content-encoding") == "gzip";
        facts.transcoded = stored_gzip && header("content-encoding") != "gzip";
        hashes = ContentHashes::for_facts(facts);
      }
      if (!opened) {
        opened = true;
        if (sink.on_open) sink.on_open();
      }
    };
    handlers.on_body = [&](std::string_view piece) {
      if (!is_success(status)) {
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
      if (!facts.transcoded && facts.size && delivered + piece.size() > *facts.size) {
        throw Overrun{fmt::format("received more than the {} bytes of the object", *facts.size)};
      }
      if (max_size > 0 && delivered + piece.size() > max_size) {
        throw Overrun{fmt::format("received more than the {} bytes allowed here", max_size), true};
      }
      hashes.update(piece);
      delivered += piece.size();
      if (sink.on_chunk) sink.on_chunk(piece);
    };

    std::optional<Error> failure;
    bool bad_content = false;  // what arrived is wrong and must be read again
    try {
      failure = http_perform(request, handlers);
    } catch (const Overrun& e) {
      if (e.final) return ReadError{ReadStage::kChunk, Error(e.why)};
      failure = Error(e.why);
      bad_content = true;
    }
    bool retryable = failure.has_value() || is_retryable_status(status);
    if (!failure && is_success(status)) {
      if (skip > 0) {
        return ReadError{ReadStage::kChunk, Error("the object ended before the resumed position")};
      }
      failure = check_content(facts, delivered, hashes);
      if (!failure) return std::nullopt;
      retryable = true;
      // A copy cut short continues where it stopped; a wrong one starts over.
      bad_content = !facts.size || delivered >= *facts.size;
    }
    if (!failure) failure = status_error(status, error_body);

    if (bad_content) {
      retryable = static_cast<bool>(sink.on_discard);
      if (retryable) {
        sink.on_discard();
        delivered = 0;
        hashes = ContentHashes::for_facts(facts);
      }
    } else {
      // Once content has arrived, another attempt can only continue it, and
      // only the same generation of the object may supply the rest.
      if (opened && !generation) retryable = false;
      // Progress is more than a trickle: at least what one stall window at
      // the slowest accepted rate carries, so a server that sends a few
      // bytes per attempt cannot keep the read alive past the total time.
      if (delivered - delivered_before >= min_progress) backoff.reset();
    }
    if (!retryable) return ReadError{stage(), *failure};
    if (!backoff.wait(Error(what, *failure))) {
      return ReadError{stage(),
                       Error(fmt::format("gave up after {} attempts", backoff.attempts()), *failure)};
    }
  }
}

}  // namespace quarnel::remote
