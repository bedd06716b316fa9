#include "support/fake_hub.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace quarnel::test {

FakeHub::FakeHub(std::filesystem::path root, std::string repo)
    : root_(std::move(root)), repo_(std::move(repo)), server_(std::make_unique<httplib::Server>()) {
  auto serve_body = [this](const std::string& file, Fault fault, httplib::Response& res) {
    const std::filesystem::path path = root_ / file;
    if (file.find("..") != std::string::npos || !std::filesystem::is_regular_file(path)) {
      res.status = 404;
      return;
    }
    auto body = std::make_shared<std::string>(read_file(path));
    if (fault == Fault::kTruncate) {
      const std::size_t half = body->size() / 2;
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, half](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= half) return false;  // drops the connection
                                 sink.write(body->data() + offset, std::min(length, half - offset));
                                 return true;
                               });
    } else {
      res.set_content(*body, "application/octet-stream");
    }
  };

  server_->Get(R"(/cdn/(.+))", [this, serve_body](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    const std::string file = req.matches[1];
    serve_body(file, fault_for(file), res);
  });
  server_->Get(R"(/(.+)/resolve/main/(.+))", [this, serve_body](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    const std::string file = req.matches[2];
    const std::filesystem::path path = root_ / file;
    const Fault fault = fault_for(file);
    if (req.matches[1] != repo_ || !std::filesystem::is_regular_file(path)) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    if (fault == Fault::kError) {
      res.status = 500;
      res.set_content("Internal Error", "text/plain");
      return;
    }
    const std::string body = read_file(path);
    const std::string digest = util::sha256_hex(fault == Fault::kWrongDigest ? body + "x" : body);
    if (file.ends_with(".onnx")) {
      res.set_header("X-Linked-Size", std::to_string(body.size()));
      res.set_header("X-Linked-Etag", "\"" + digest + "\"");
      res.set_redirect("/cdn/" + file, 302);
      return;
    }
    // Small files carry the git blob id, which is not a SHA-256; a wrong
    // digest for them comes as a SHA-256 entity tag.
    res.set_header("ETag", "\"" + (fault == Fault::kWrongDigest ? digest : digest.substr(0, 40)) + "\"");
    serve_body(file, fault, res);
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works on a running server.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() { stop(); }

void FakeHub::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::set_fault(const std::string& file, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[file] = fault;
}

FakeHub::Fault FakeHub::fault_for(const std::string& file) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(file);
  return it == faults_.end() ? Fault::kNone : it->second;
}

}  // namespace quarnel::test
