#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with nullopt, removed) on top of the test's own
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to the child's stdin, which is then closed
  std::optional<std::filesystem::path> cwd;
  // The child is killed (status 128 + SIGKILL) when it runs longer, so a
  // hang fails its test instead of stopping the run.
  std::optional<std::chrono::milliseconds> timeout;
  // Close the read end of the child's stderr at once, so that its writes
  // there fail with EPIPE; `err` stays empty.
  bool stderr_closed = false;
  // The same for stdout; `out` stays empty.
  bool stdout_closed = false;
};

// Runs `program` with `args` and waits for it, collecting stdout and stderr.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the built quarnel binary.
RunResult run_quarnel(const std::vector<std::string>& args, const RunOptions& options = {});

// A program and its arguments.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The built quarnel binary with `args`, run by a user whom file permissions
// bind: the test's own user, or, when the tests run as root (whom they do
// not bind), "nobody" (uid and gid 65534, no groups) through setpriv.
// nullopt when running as root without setpriv.
std::optional<Command> unprivileged_quarnel(const std::vector<std::string>& args);

// The repository's tests/fixtures directory.
std::filesystem::path fixtures_dir();

}  // namespace quarnel::test
