#include "support/fake_gcs.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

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
    std::unique_lock lock(mu_);
    Script& script = scripts_[key];
    ++script.requests;
    script.last_range = req.has_header("Range") ? req.get_header_value("Range") : "";
    script.last_generation = req.get_param_value("generation");
    if (req.get_param_value("alt") != "media") {
      res.status = 400;
      res.set_content(json_error(400, "only alt=media is served"), "application/json");
      return;
    }
    if (bearer_ && req.get_header_value("Authorization") != "Bearer " + *bearer_) {
      res.status = 401;
      res.set_content(json_error(401, "Invalid Credentials"), "application/json");
      return;
    }
    if (script.fail_times > 0) {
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
    std::optional<std::size_t> cut;
    if (script.cut_times > 0) {
      --script.cut_times;
      cut = script.cut_after;
    }
    lock.unlock();

    if (send_generation) res.set_header("x-goog-generation", std::to_string(object.generation));
    if (object.size == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(object.size), "application/octet-stream",
        [object, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (cut && offset >= *cut) return false;
          std::size_t n = std::min<std::size_t>(length, 256 * 1024);
          if (cut) n = std::min(n, *cut - offset);
          if (object.content) {
            sink.write(object.content->data() + offset, n);
          } else {
            std::vector<char> buffer(n);
            generated_bytes(offset, n, buffer.data());
            sink.write(buffer.data(), n);
          }
          return true;
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Cloud Storage server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGcs::~FakeGcs() {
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
}

void FakeGcs::put_generated(const std::string& bucket, const std::string& object,
                            std::uint64_t size) {
  std::lock_guard lock(mu_);
  Object& o = objects_[{bucket, object}];
  o.size = size;
  o.content = nullptr;
  o.generation = ++next_generation_;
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
