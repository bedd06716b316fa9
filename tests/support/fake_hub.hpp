#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quarnel::test {

// A model hub on 127.0.0.1 (a free port) serving the files below `root` as
// repository `repo` at "/{repo}/resolve/main/{file}", as the real hub does:
// ".onnx" files answer with a redirect carrying X-Linked-Size and
// X-Linked-Etag (the SHA-256) and come from "/cdn/{file}"; the other files
// answer 200 with Content-Length and a git-style ETag. Point HF_ENDPOINT at
// endpoint().
class FakeHub {
 public:
  enum class Fault {
    kNone,
    kError,        // status 500
    kTruncate,     // half the body, then the connection closes
    kWrongDigest,  // a SHA-256 header that the body does not match
  };

  FakeHub(std::filesystem::path root, std::string repo);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const;
  // Makes every later request for `file` (a repository path) fail as `fault`.
  void set_fault(const std::string& file, Fault fault);
  // Requests answered so far, redirects included.
  int requests() const { return requests_; }
  // Closes the port; later connections are refused.
  void stop();

 private:
  Fault fault_for(const std::string& file);

  std::filesystem::path root_;
  std::string repo_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Fault> faults_;
};

}  // namespace quarnel::test
