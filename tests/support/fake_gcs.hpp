#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace httplib {
class Server;
}

namespace quarnel::test {

// An in-process Cloud Storage server on 127.0.0.1 (a random port) that speaks
// the JSON API's object read, GET /storage/v1/b/{bucket}/o/{object}?alt=media,
// with x-goog-generation, "generation" and Range. Point STORAGE_EMULATOR_HOST
// at host() to use it. Thread-safe.
class FakeGcs {
 public:
  FakeGcs();
  ~FakeGcs();
  FakeGcs(const FakeGcs&) = delete;
  FakeGcs& operator=(const FakeGcs&) = delete;

  // "127.0.0.1:{port}", the form STORAGE_EMULATOR_HOST takes.
  std::string host() const;
  // "http://127.0.0.1:{port}".
  std::string endpoint() const;

  // Stores `content` as a new generation of the object.
  void put(const std::string& bucket, const std::string& object, std::string content);
  // Stores an object of `size` bytes made by generated_bytes, produced while it
  // is served, so that the server's memory does not grow with the size.
  void put_generated(const std::string& bucket, const std::string& object, std::uint64_t size);
  void remove(const std::string& bucket, const std::string& object);

  // The next `times` reads of the object answer `status` with a JSON error.
  void fail_next(const std::string& bucket, const std::string& object, int times,
                 int status = 503);
  // The next `times` reads of the object send the headers and then drop the
  // connection after `after_bytes` bytes of content.
  void cut_next(const std::string& bucket, const std::string& object, int times,
                std::size_t after_bytes);
  // Whether replies carry x-goog-generation (they do unless told otherwise).
  void send_generation(bool on);
  // Reads must carry "Authorization: Bearer {token}", else 401.
  void require_bearer(std::string token);

  // Read requests of the object so far, failed ones included.
  int requests(const std::string& bucket, const std::string& object) const;
  // The Range header and the "generation" parameter of the last read of the
  // object, or "" without one.
  std::string last_range(const std::string& bucket, const std::string& object) const;
  std::string last_generation(const std::string& bucket, const std::string& object) const;

 private:
  struct Object {
    std::shared_ptr<const std::string> content;  // null for a generated object
    std::uint64_t size = 0;
    std::int64_t generation = 0;
  };
  struct Script {
    int fail_times = 0;
    int fail_status = 503;
    int cut_times = 0;
    std::size_t cut_after = 0;
    int requests = 0;
    std::string last_range;
    std::string last_generation;
  };
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mu_;
  std::map<Key, Object> objects_;
  std::map<Key, Script> scripts_;
  std::optional<std::string> bearer_;
  bool send_generation_ = true;
  std::int64_t next_generation_ = 1000;

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The content of a generated object: `size` bytes from offset `offset`, the
// same for every call. Fills `out`.
void generated_bytes(std::uint64_t offset, std::size_t size, char* out);

// The SHA-256 of a generated object of `size` bytes, as lowercase hex.
std::string generated_sha256(std::uint64_t size);

}  // namespace quarnel::test
