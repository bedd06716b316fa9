#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A child process to talk to line by line, for tests of `serve`.
namespace quarnel::test {

class Child {
 public:
  // Starts `program` with `args`; `env` entries are set (or, with nullopt,
  // removed) on top of the test's own environment. Throws on failure.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  // Closes stdin, kills the child if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes `line` and a line feed to the child's stdin.
  void send(std::string_view line);
  void close_stdin();

  // The next stdout line without its line feed, or nullopt when stdout
  // ended or `timeout` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // What read_line has read past the last line feed it returned: after
  // stdout ended, the start of a line that was never finished.
  const std::string& unread() const { return out_buffer_; }

  // Waits up to `timeout` until stderr holds `text`; true when it does.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the child to end and returns its exit status (128 + signal
  // number when killed), or nullopt after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Everything the child wrote to stderr so far.
  std::string err();

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_buffer_;
  std::mutex err_mutex_;
  std::string err_;
  std::thread err_reader_;
  std::optional<int> status_;
};

}  // namespace quarnel::test
