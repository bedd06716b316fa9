#include "support/fake_gcs.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include <algorithm>
#include <tuple>
#include <array>
#include <stdexcept>
#include <vector>

#include "remote/crc32c.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {
namespace {

// A fixed table of pseudo-random bytes; a prime length keeps its period out
// of step with power-of-two buffers.
constexpr std::size_t kTableSize = 65537;

const std::vector<char>& pattern_table() {
  static const std::vector<char> table = [] {
    std::vector<char> t(kTableSize);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : t) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(x >> 56);
    }
    return t;
  }();
  return table;
}

std::string json_error(int status, const std::string& message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}}}})", status, message);
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size))));
  return out;
}

// The base64 crc32c and md5 of `size` bytes that `fill(offset, n, out)` makes.
template <class Fill>
std::pair<std::string, std::string> content_hashes(std::uint64_t size, Fill fill) {
  std::uint32_t crc = 0;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    fill(offset, n, buffer.data());
    crc = remote::crc32c_extend(crc, std::string_view(buffer.data(), n));
    EVP_DigestUpdate(md5, buffer.data(), n);
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md5, digest, &len);
  EVP_MD_CTX_free(md5);
  const unsigned char crc_bytes[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  return {base64(crc_bytes, 4), base64(digest, len)};
}

}  // namespace

void generated_bytes(std::uint64_t offset, std::size_t size, char* out) {
  const auto& table = pattern_table();
  std::size_t at = static_cast<std::size_t>(offset % kTableSize);
  while (size > 0) {
    std::size_t n = std::min(size, kTableSize - at);
    std::copy_n(table.data() + at, n, out);
    out += n;
    size -= n;
    at = 0;
  }
}

std::string generated_sha256(std::uint64_t size) {
  util::Sha256 hash;
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t offset = 0; offset < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    generated_bytes(offset, n, buffer.data());
    hash.update(buffer.data(), n);
    offset += n;
  }
  return hash.hex_digest();
}

FakeGcs::FakeGcs() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
    Key key{req.matches[1], req.matches[2]};
    const bool media = req.get_param_value("alt") == "media";
    std::unique_lock lock(mu_);
    Script& script = scripts_[key];
    ++(media ? script.requests : script.metadata_requests);
    script.last_range = req.has_header("Range") ? req.get_header_value("Range") : "";
    script.last_generation = req.get_param_value("generation");
    if (req.has_param("alt") && !media) {
      res.status = 400;
      res.set_content(json_error(400, "only alt=media and alt=json are served"), "application/json");
      return;
    }
    if (bearer_ && req.get_header_value("Authorization") != "Bearer " + *bearer_) {
      res.status = 401;
      res.set_content(json_error(401, "Invalid Credentials"), "application/json");
      return;
    }
    if (media && script.fail_times > 0) {
      --script.fail_times;
      res.status = script.fail_status;
      res.set_content(json_error(script.fail_status, "Backend Error"), "application/json");
      return;
    }
    auto it = objects_.find(key);
    bool wrong_generation = it != objects_.end() && req.has_param("generation") &&
                            req.get_param_value("generation") != std::to_string(it->second.generation);
    if (it == objects_.end() || wrong_generation) {
      res.status = 404;
      res.set_content(json_error(404, fmt::format("No such object: {}/{}", key.first, key.second)),
                      "application/json");
      return;
    }
    Object object = it->second;
    bool send_generation = send_generation_;
    // The hashes given, by place.
    auto given = [&](const char* algorithm, const std::string& value, unsigned places,
                     HashPlace place) -> std::optional<std::string> {
      if ((places & place) == 0) return std::nullopt;
      auto a = script.advertised.find(algorithm);
      return a == script.advertised.end() ? value : a->second;
    };

    if (!media) {
      nlohmann::json doc = {{"kind", "storage#object"},
                            {"bucket", key.first},
                            {"name", key.second},
                            {"size", std::to_string(object.size)}};
      if (send_generation) doc["generation"] = std::to_string(object.generation);
      if (auto v = given("crc32c", object.crc32c, script.crc32c_places, kMetadata)) doc["crc32c"] = *v;
      if (auto v = given("md5", object.md5, script.md5_places, kMetadata)) doc["md5Hash"] = *v;
      res.set_content(doc.dump(), "application/json");
      return;
    }

    std::optional<std::size_t> cut;
    if (script.cut_times > 0) {
      --script.cut_times;
      cut = script.cut_after;
    }
    std::optional<std::size_t> corrupt;
    if (script.corrupt_times > 0) {
      --script.corrupt_times;
      corrupt = script.corrupt_at;
    }
    std::uint64_t length = object.size;
    if (script.shorten_times > 0) {
      --script.shorten_times;
      length = std::min<std::uint64_t>(length, script.shorten_to);
    }
    std::optional<Stall> stall;
    if (script.stall_times > 0) {
      --script.stall_times;
      stall = script.stall;
    }
    if (auto v = given("crc32c", object.crc32c, script.crc32c_places, kHeader)) {
      res.set_header("x-goog-hash", "crc32c=" + *v);
    }
    if (auto v = given("md5", object.md5, script.md5_places, kHeader)) res.set_header("x-goog-hash", "md5=" + *v);
    lock.unlock();

    if (send_generation) res.set_header("x-goog-generation", std::to_string(object.generation));
    res.set_header("x-goog-stored-content-length", std::to_string(object.size));
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [this, object, cut, corrupt, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (cut && offset >= *cut) return false;
          std::size_t n = std::min<std::size_t>(length, 256 * 1024);
          if (cut) n = std::min(n, *cut - offset);
          if (stall && offset >= stall->after_bytes) {
            if (!sleep_unless_stopped(stall->pause) || !sink.is_writable()) return false;
            if (stall->step_bytes == 0) return true;
            n = std::min(n, stall->step_bytes);
          } else if (stall) {
            n = std::min(n, stall->after_bytes - offset);
          }
          std::vector<char> buffer(n);
          if (object.content) {
            std::copy_n(object.content->data() + offset, n, buffer.data());
          } else {
            generated_bytes(offset, n, buffer.data());
          }
          if (corrupt && *corrupt >= offset && *corrupt < offset + n) buffer[*corrupt - offset] ^= '\xFF';
          sink.write(buffer.data(), n);
          return true;
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Cloud Storage server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool FakeGcs::sleep_unless_stopped(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mu_);
  return !stopping_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

FakeGcs::~FakeGcs() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeGcs::host() const { return fmt::format("127.0.0.1:{}", port_); }
std::string FakeGcs::endpoint() const { return "http://" + host(); }

void FakeGcs::put(const std::string& bucket, const std::string& object, std::string content) {
  std::lock_guard lock(mu_);
  Object& o = objects_[{bucket, object}];
  o.size = content.size();
  o.content = std::make_shared<const std::string>(std::move(content));
  o.generation = ++next_generation_;
  std::tie(o.crc32c, o.md5) = content_hashes(o.size, [&](std::uint64_t offset, std::size_t n, char* out) {
    std::copy_n(o.content->data() + offset, n, out);
  });
}

void FakeGcs::put_generated(const std::string& bucket, const std::string& object,
                            std::uint64_t size) {
  std::lock_guard lock(mu_);
  Object& o = objects_[{bucket, object}];
  o.size = size;
  o.content = nullptr;
  o.generation = ++next_generation_;
  std::tie(o.crc32c, o.md5) = content_hashes(size, generated_bytes);
}

void FakeGcs::remove(const std::string& bucket, const std::string& object) {
  std::lock_guard lock(mu_);
  objects_.erase({bucket, object});
}

void FakeGcs::fail_next(const std::string& bucket, const std::string& object, int times,
                        int status) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.fail_times = times;
  s.fail_status = status;
}

void FakeGcs::cut_next(const std::string& bucket, const std::string& object, int times,
                       std::size_t after_bytes) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.cut_times = times;
  s.cut_after = after_bytes;
}

void FakeGcs::corrupt_next(const std::string& bucket, const std::string& object, int times,
                           std::size_t offset) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.corrupt_times = times;
  s.corrupt_at = offset;
}

void FakeGcs::shorten_next(const std::string& bucket, const std::string& object, int times,
                           std::size_t bytes) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.shorten_times = times;
  s.shorten_to = bytes;
}

void FakeGcs::stall_next(const std::string& bucket, const std::string& object, int times,
                         std::size_t after_bytes, std::size_t step_bytes,
                         std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.stall_times = times;
  s.stall = Stall{after_bytes, step_bytes, pause};
}

void FakeGcs::advertise(const std::string& bucket, const std::string& object,
                        unsigned crc32c_places, unsigned md5_places) {
  std::lock_guard lock(mu_);
  Script& s = scripts_[{bucket, object}];
  s.crc32c_places = crc32c_places;
  s.md5_places = md5_places;
}

void FakeGcs::advertise_value(const std::string& bucket, const std::string& object,
                              const std::string& algorithm, std::string value) {
  std::lock_guard lock(mu_);
  scripts_[{bucket, object}].advertised[algorithm] = std::move(value);
}

void FakeGcs::send_generation(bool on) {
  std::lock_guard lock(mu_);
  send_generation_ = on;
}

void FakeGcs::require_bearer(std::string token) {
  std::lock_guard lock(mu_);
  bearer_ = std::move(token);
}

int FakeGcs::requests(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({bucket, object});
  return it == scripts_.end() ? 0 : it->second.requests;
}

int FakeGcs::metadata_requests(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({bucket, object});
  return it == scripts_.end() ? 0 : it->second.metadata_requests;
}

std::string FakeGcs::last_range(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({bucket, object});
  return it == scripts_.end() ? "" : it->second.last_range;
}

std::string FakeGcs::last_generation(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = scripts_.find({bucket, object});
  return it == scripts_.end() ? "" : it->second.last_generation;
}

}  // namespace quarnel::test
