#pragma once

#include <chrono>
#include <condition_variable>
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
// the JSON API's object read: GET /storage/v1/b/{bucket}/o/{object} for the
// metadata (generation, size, crc32c, md5Hash) and the same with alt=media for
// the content, with x-goog-generation, x-goog-hash (one header per hash, as
// the service sends them), "generation" and Range. It can also damage a
// transfer: fail it, cut it, corrupt it, shorten it or stall it. Point
// STORAGE_EMULATOR_HOST at host() to use it. Thread-safe.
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

  // The next `times` reads of the content answer `status` with a JSON error.
  void fail_next(const std::string& bucket, const std::string& object, int times,
                 int status = 503);
  // The next `times` reads of the content send the headers and then drop the
  // connection after `after_bytes` bytes of content.
  void cut_next(const std::string& bucket, const std::string& object, int times,
                std::size_t after_bytes);
  // The next `times` reads of the content flip every bit of the byte at
  // `offset` on the way, as a fault in flight would.
  void corrupt_next(const std::string& bucket, const std::string& object, int times,
                    std::size_t offset);
  // The next `times` reads of the content send only its first `bytes` bytes,
  // with a Content-Length that says so: a clean but short reply.
  void shorten_next(const std::string& bucket, const std::string& object, int times,
                    std::size_t bytes);
  // The next `times` reads of the content send `after_bytes` bytes, then
  // `step_bytes` bytes every `pause` (0: nothing more) until the content
  // ends, the client leaves or the server stops.
  void stall_next(const std::string& bucket, const std::string& object, int times,
                  std::size_t after_bytes, std::size_t step_bytes, std::chrono::milliseconds pause);

  // Where the object's hashes are given. Both hashes go in both places
  // unless told otherwise.
  enum HashPlace : unsigned { kNowhere = 0, kHeader = 1, kMetadata = 2, kEverywhere = 3 };
  void advertise(const std::string& bucket, const std::string& object, unsigned crc32c_places,
                 unsigned md5_places);
  // Gives `value` as the object's `algorithm` ("crc32c" or "md5") hash
  // instead of the true one, wherever that hash is given.
  void advertise_value(const std::string& bucket, const std::string& object,
                       const std::string& algorithm, std::string value);
  // Whether replies carry the generation, in x-goog-generation and in the
  // metadata (they do unless told otherwise).
  void send_generation(bool on);
  // Reads must carry "Authorization: Bearer {token}", else 401.
  void require_bearer(std::string token);

  // Content reads (alt=media) of the object so far, failed ones included.
  int requests(const std::string& bucket, const std::string& object) const;
  // Metadata reads of the object so far.
  int metadata_requests(const std::string& bucket, const std::string& object) const;
  // The Range header and the "generation" parameter of the last read of the
  // object, or "" without one.
  std::string last_range(const std::string& bucket, const std::string& object) const;
  std::string last_generation(const std::string& bucket, const std::string& object) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Object {
    std::shared_ptr<const std::string> content;  // null for a generated object
    std::uint64_t size = 0;
    std::int64_t generation = 0;
    std::string crc32c;  // base64, as the service writes them
    std::string md5;
  };
  struct Stall {
    std::size_t after_bytes = 0;
    std::size_t step_bytes = 0;
    std::chrono::milliseconds pause{0};
  };
  struct Script {
    int fail_times = 0;
    int fail_status = 503;
    int cut_times = 0;
    std::size_t cut_after = 0;
    int corrupt_times = 0;
    std::size_t corrupt_at = 0;
    int shorten_times = 0;
    std::size_t shorten_to = 0;
    int stall_times = 0;
    Stall stall;
    unsigned crc32c_places = kEverywhere;
    unsigned md5_places = kEverywhere;
    std::map<std::string, std::string> advertised;  // algorithm -> value
    int requests = 0;
    int metadata_requests = 0;
    std::string last_range;
    std::string last_generation;
  };
  // Blocks for `pause`, or less when the server stops; false once it stopped.
  bool sleep_unless_stopped(std::chrono::milliseconds pause) const;
  mutable std::mutex mu_;
  mutable std::condition_variable stopping_cv_;
  bool stopping_ = false;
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
